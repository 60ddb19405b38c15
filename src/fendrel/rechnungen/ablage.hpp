#pragma once
// The register of invoices, offers, cancellations and dunning letters: one
// row per document from its first draft to the issued (and maybe cancelled)
// document. Drafts are saved under a base hash the editor read, so two
// editors never overwrite each other silently. The payment state of an issued
// invoice is derived from the payments on its outgoing document each time,
// never stored. Issued rows are frozen by database triggers for every writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::rechnungen::ablage {

using util::Decimal;

// A refused request: row missing, not a draft, unknown kind. These texts are
// fixed German and not translated.
class Abgewiesen : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The draft the editor read has changed or gone meanwhile.
class Konflikt : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

inline constexpr std::string_view ENTWURF = "entwurf", WIRD_GESTELLT = "wird_gestellt", GESTELLT = "gestellt",
                                  STORNIERT = "storniert";
inline constexpr std::string_view OFFEN = "offen", TEILWEISE = "teilweise", BEZAHLT = "bezahlt",
                                  UEBERZAHLT = "ueberzahlt";
inline const std::vector<std::string_view> ARTEN = {"rechnung", "storno", "angebot", "mahnung"};

struct Zeile {
  std::int64_t id = 0;
  std::string art, status;
  std::optional<std::string> nummer, datum, stand;
  std::optional<std::int64_t> storno_von, document_id;
  std::optional<std::string> pdf_sha256, xml_sha256;
  std::string absender;
  std::optional<std::int64_t> bezug;
  std::int64_t mahnstufe = 0;
  std::string grund;
  std::optional<std::string> gueltig_bis;
  std::string datei;
};

std::string entwurfsbasis(std::string_view daten, std::string_view art, std::string_view absender);
// The row id and the new base; Konflikt for a stale or missing base,
// Abgewiesen for a row that is no draft.
std::pair<std::int64_t, std::string> entwurf_speichern(db::Connection& conn, std::string_view kennung,
                                                       std::string_view daten, std::string_view art,
                                                       std::string_view absender,
                                                       const std::optional<std::string>& basis);
Zeile lies(db::Connection& conn, std::int64_t id);
// Every row in row order, in one read; with `nur` (a JSON array of ids) only those rows.
std::vector<Zeile> alle(db::Connection& conn, const std::optional<std::string>& nur = std::nullopt);
std::int64_t entwurf_anlegen(db::Connection& conn, std::string_view kennung, std::string_view daten = "{}",
                             std::string_view art = "rechnung", std::string_view absender = "",
                             std::optional<std::int64_t> bezug = std::nullopt);
void entwurf_aendern(db::Connection& conn, std::int64_t id, std::string_view daten,
                     const std::optional<std::string>& absender = std::nullopt);
void entwurf_loeschen(db::Connection& conn, std::int64_t id);

// What the document demands: the payable amount of its frozen state, 0 without one.
Decimal brutto(const Zeile& z);
std::vector<Zeile> korrekturen(db::Connection& conn, std::int64_t rechnung_id);
// Whether a row is one of the corrections of its `bezug`: a partial
// cancellation or credit note (a cancellation that cancels nothing whole),
// issued or being issued.
bool ist_korrektur(const Zeile& z);
Decimal gutgeschrieben(db::Connection& conn, std::int64_t rechnung_id);
// The payments recorded on a document (the payment records live in a layer
// above; the caller passes their sum).
using Gezahlt = std::function<Decimal(std::int64_t document_id)>;
std::optional<std::string> zahlungsstatus(db::Connection& conn, std::int64_t id, const Gezahlt& gezahlt);
// The same from what was paid and what is owed (payable amount less credits).
std::string zahlungsstatus(const Decimal& bezahlt, const Decimal& geschuldet);
std::int64_t storno_eintragen(db::Connection& conn, std::int64_t rechnung_id, std::string_view kennung,
                              std::string_view nummer, std::string_view datum, std::string_view stand,
                              std::optional<std::int64_t> document_id, std::string_view pdf_sha256,
                              std::string_view xml_sha256);

}  // namespace fendrel::rechnungen::ablage
