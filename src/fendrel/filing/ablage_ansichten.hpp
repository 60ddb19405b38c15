#pragma once
// Views onto the store: every document has exactly one place where its file
// lies; customers, banks, booking periods and hand-overs are views onto the
// same documents, never further copies. Computed from the database in one
// query plus one assignment per row; nothing here moves a file.
//
// The states stay apart and are shown side by side: processing, assignment
// (inbox, to check, assigned, not assigned), review, booking period,
// hand-overs, the file's place and payment.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ablage_ansichten {

// A value the views refuse (unknown view, malformed period, an issued
// invoice's period); the web layer answers 422.
class AnsichtFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};
// The document's state forbids the change (an issued invoice stays as it is).
class AnsichtGesperrt : public AnsichtFehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  using AnsichtFehler::AnsichtFehler;
};

// The views computed here; the hand-over views (the preview of a period and
// the list of hand-overs) come from the hand-over module, which builds on
// these rows.
inline const std::vector<std::string> ANSICHTEN = {"eingang", "zuordnung_pruefen", "nicht_zugeordnet", "alle",
                                                   "banken",  "perioden",          "kunden"};

// Four digits, a hyphen and a month 01 to 12.
bool ist_periode(const std::string& text);

struct Zeile {
  std::int64_t id = 0;
  std::string datei, originalort;
  bool ausserhalb = false;
  std::optional<std::string> kategorie, dokumentart;
  std::string verarbeitung, zuordnung;
  std::vector<std::string> gruende;
  std::optional<std::string> zielordner;
  std::string pruefung;
  std::optional<std::string> periode, periode_quelle;
  std::vector<std::string> uebergaben;
  std::optional<std::string> konto, partei;
  std::string herkunft;

  // Beside the shown fields: what the payment state needs.
  std::optional<std::int64_t> brutto_cents;

  util::Json als_dict() const;
};

struct Filter {
  std::optional<std::string> art;
};

std::vector<Zeile> zeilen(db::Connection& conn, const config::Settings& settings);
util::Json ansicht(db::Connection& conn, const config::Settings& settings, const std::string& name,
                   const Filter& filter = {});
// Rows per assignment state, all four present.
util::Json zaehler(db::Connection& conn, const config::Settings& settings);
// All states of one document plus `zahlung`; nothing for a deleted document or a duplicate.
std::optional<util::Json> zustaende(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// Sets the booking period by hand, or with nothing gives it back to the document date.
void periode_setzen(db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& periode);

// The amount paid for a document in cents (payment shares and private
// outlays); 0 without an extraction.
std::int64_t gezahlt_cents(db::Connection& conn, std::int64_t document_id);

}  // namespace fendrel::ablage_ansichten
