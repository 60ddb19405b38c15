#pragma once
// The EÜR item of an expense document: which line of the cash-basis profit
// statement it belongs to, one of a fixed catalogue of 22 entries, set by a
// person or by a supplier rule. Items live in their own table keyed by
// document, apart from the extraction, so reprocessing leaves them alone.
// Every change is journalled with the document's whole item state.
//
// Reading operations tolerate a database without the tables.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::euerposten {

class PostenFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

struct Posten {
  std::string_view kennung;
  std::string_view name;  // German, translated when shown
  int reihe;
  bool anschaffung = false;
};

inline constexpr std::string_view GWG = "gwg";
inline constexpr std::string_view ANLAGE = "anlage";
inline constexpr std::string_view HAND = "hand";
inline constexpr std::string_view REGEL = "regel:";

// The catalogue in ascending `reihe`.
const std::vector<Posten>& alle();
const Posten* finden(std::string_view kennung);
// Translated name; an identifier outside the catalogue comes back unchanged.
std::string name(std::string_view kennung);

// The supplier key: full lower-casing, white-space runs as one blank, trimmed.
std::string lieferant_schluessel(std::string_view lieferant);

// Whether a document type has the expense direction (fixed and user-defined types).
bool ist_ausgabetyp(db::Connection& conn, std::string_view document_type);
// Whether the document gets the item field: it has an extraction whose type
// has the expense direction.
bool zeigen(db::Connection& conn, std::int64_t document_id);

std::string lesen(db::Connection& conn, std::int64_t document_id);
// "hand", "regel:<id>" or "" when the document has no item.
std::string quelle(db::Connection& conn, std::int64_t document_id);
// Sets (or with "" clears) the item; any item other than `anlage` removes the
// document's asset; journals the item state. Joins an open transaction.
void setzen(db::Connection& conn, std::int64_t document_id, std::string_view kennung,
            std::string_view quelle = HAND);

struct Regel {
  std::int64_t id = 0;
  std::string lieferant, posten, name, angelegt;
};
std::vector<Regel> regeln(db::Connection& conn);
std::optional<Regel> regel_fuer(db::Connection& conn, std::string_view lieferant);
std::int64_t regel_anlegen(db::Connection& conn, std::int64_t document_id);
void regel_loeschen(db::Connection& conn, std::int64_t regel_id);
// Applies the supplier's rule; the item it set, or nothing.
std::optional<std::string> regel_anwenden(db::Connection& conn, std::int64_t document_id);

// The item last used for the same supplier on another document, or "".
std::string vorschlag(db::Connection& conn, std::int64_t document_id, std::string_view lieferant);
// Item identifier -> number of documents carrying it.
std::map<std::string, std::int64_t> haeufig(db::Connection& conn);
// The sentences behind the info button: {"gwg": [...3], "anlage": [...3]}.
util::Json info();

}  // namespace fendrel::euerposten
