#pragma once
// The asset register: one row per object a person put into fixed assets.
// Year values and remaining values are never stored; they are derived from
// cost, acquisition date and useful life on every read. An asset means the
// EÜR item `anlage` of its document; the two change together.
//
// Reading operations return nothing or an empty list when the table is missing.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::anlagen {

class AnlageFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

struct Anlagegut {
  std::int64_t id = 0;
  std::optional<std::int64_t> document_id;
  std::string bezeichnung;
  std::string anschaffung;  // "YYYY-MM-DD"
  std::int64_t kosten_cents = 0;
  int nutzungsjahre = 0;
  std::string notiz;

  std::int64_t jahreswert(int jahr) const;
  std::int64_t restwert(int jahr) const;
  int monate(int jahr) const;
  int letztes_jahr() const;
};

struct Jahresstand {
  int jahr = 0;
  std::vector<Anlagegut> gueter;
  std::int64_t abschreibung_cents() const;
  std::int64_t restwert_cents() const;
  std::int64_t kosten_cents() const;
  std::vector<Anlagegut> mit_wert() const;
};

// Newest acquisition first, ties by higher id first.
std::vector<Anlagegut> alle(db::Connection& conn);
std::optional<Anlagegut> holen(db::Connection& conn, std::int64_t id);
std::optional<Anlagegut> fuer_beleg(db::Connection& conn, std::int64_t document_id);

std::int64_t anlegen(db::Connection& conn, std::optional<std::int64_t> document_id, const std::string& bezeichnung,
                     const std::string& anschaffung, std::int64_t kosten_cents, std::int64_t nutzungsjahre,
                     const std::string& notiz = "");
void aendern(db::Connection& conn, std::int64_t id, const std::string& bezeichnung, const std::string& anschaffung,
             std::int64_t kosten_cents, std::int64_t nutzungsjahre, const std::string& notiz);
void loeschen(db::Connection& conn, std::int64_t id);

// {"posten": item or "", "anlage": null or the five asset values}; holds no
// local id so that it means the same on every device.
util::Json posten_zustand(db::Connection& conn, std::int64_t document_id);
// Applies a state received from another device, all or nothing; never raises
// for a malformed value. Returns (previous value, whether anything changed).
std::pair<util::Json, bool> uebertrage_posten(db::Connection& conn, std::int64_t document_id,
                                              const util::Json& empfangen);

// The cost with which a document enters the register, or nothing without extraction.
std::optional<std::int64_t> kosten_aus_beleg(db::Connection& conn, const config::Settings& settings,
                                             std::int64_t document_id);

Jahresstand jahresstand(db::Connection& conn, int jahr);

}  // namespace fendrel::anlagen
