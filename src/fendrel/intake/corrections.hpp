#pragma once
// Manual corrections: a write-through overlay over the model's values.
//
// The stored extraction and its line items always hold the effective values,
// so every report reads them directly; the table `corrections` keeps each
// manual value beside the value the model had read before the first
// correction. After every new extraction the stored corrections are played
// back over the fresh result, so re-reading a document never loses one.
//
// Form of a correction row (stable: sidecar files and other devices carry it):
//   scope            "extraction" (header field, line_position NULL) or
//                    "line_item" (line_position = the item's position)
//   field_name       a field of db::CORRECTABLE_FIELDS() / db::LINE_ITEM_FIELDS()
//   corrected_value  the canonical text of `canonicalize`, NULL for "no value":
//                    money "1190.00" (two decimals, point), dates "2024-03-05",
//                    VAT rates as parsed ("19", "7.7"), document types upper
//                    case, currencies upper case, payment kinds lower case,
//                    `steueranteile` the JSON list of the VAT-share rules,
//                    any other field the trimmed text
//   previous_value   the effective value before the first correction of the
//                    field (same canonical form), never changed afterwards
//   note             free text
// Journal entries: table "korrektur", key the document's SHA-256, field the
// field name (line items "position <n> <field>"), value the canonical value.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::corrections {

// A value or field that cannot be corrected; the message is shown as it is.
class CorrectionError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

// Changing one of these changes the document's financial basis.
bool ist_finanzbasis(const std::string& field);
// The payment kinds a correction accepts.
bool ist_zahlungsart(const std::string& code);

// The canonical text of a value, or nothing for empty input. Without a
// connection (a correction replayed from another device) every well-formed
// "EIGEN_" type passes; with one it must exist.
std::optional<std::string> canonicalize(const std::string& field, const std::optional<std::string>& value,
                                        db::Connection* conn = nullptr);

// The current canonical value of a header field, or nothing.
std::optional<std::string> current_value(db::Connection& conn, std::int64_t document_id, const std::string& field);

// Stores a header-field correction and writes it into the extraction; the
// canonical value. Financial-basis fields and the payment date run as one
// finance action of the document.
std::optional<std::string> record_correction(db::Connection& conn, std::int64_t document_id, const std::string& field,
                                             const std::optional<std::string>& value,
                                             const std::optional<std::string>& note = std::nullopt);

// The same for a line item: "Position {n} gibt es nicht." when the current
// extraction has none at that position.
std::optional<std::string> record_line_correction(db::Connection& conn, std::int64_t document_id,
                                                  std::int64_t position, const std::string& field,
                                                  const std::optional<std::string>& value);

// Takes a header-field correction back and restores the model's value:
// (whether there was one, the restored value). With settings the
// after-effects run.
std::pair<bool, std::optional<std::string>> zuruecknehmen(db::Connection& conn, std::int64_t document_id,
                                                          const std::string& field,
                                                          const config::Settings* settings = nullptr);

// Plays every correction row back onto the current extraction inside the
// caller's transaction; rows that no longer fit are skipped. The count.
int apply_corrections(db::Connection& conn, std::int64_t document_id);

// Replacements for the steps of the after-effects, for tests that count or
// break them; an empty member is the real step.
struct Folgeschritte {
  using Schritt = std::function<void(db::Connection&, const config::Settings&, std::int64_t document_id)>;
  Schritt richtung;     // real: richtung_ablauf::neu_bewerten
  Schritt ablegen;      // real: filing::file_document
  Schritt beiblaetter;  // real: sidecar::update_sidecar
  Schritt nach_beleg;   // real: nach_beleg below
};

// Validates again and re-decides status and review reasons; then the payment
// deadline and the sidecar files follow.
void revalidate_and_update_status(db::Connection& conn, std::int64_t document_id, const config::Settings& settings);

// Validation, review reasons and status, payment deadline, inside the
// caller's transaction; no sidecar files.
void revalidieren(db::Connection& conn, std::int64_t document_id, const config::Settings& settings);
// What a changed value decides again, inside the caller's transaction:
// direction, validation and status, the cash-discount deadline.
void neu_entscheiden(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                     const Folgeschritte& ersatz = {});
// What follows the commit of a changed value: filing, sidecar files,
// automations; failures are logged.
void nach_commit(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                 const Folgeschritte& ersatz = {});
// Everything that follows a changed value: neu_entscheiden as one finance
// action, then nach_commit.
void nachwirkungen(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                   const Folgeschritte& ersatz = {});
// nachwirkungen in the argument order of the direction's stock operations
// (`richtung_ablauf::Nachwirkung`), which take it from their callers.
void nach_richtungswechsel(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// The automations after a finished or corrected document: the supplier's EÜR
// rule (a failure there is logged and never blocks the document), then the
// match against the stored bookings.
void nach_beleg(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// nach_beleg outside a finance action; never blocking.
void automatik_nach_beleg(db::Connection& conn, std::int64_t document_id, const config::Settings& settings,
                          const Folgeschritte& ersatz = {});

// Whether a person corrected a header amount (net, VAT or gross).
bool kopf_bestaetigt(db::Connection& conn, std::int64_t document_id);
// Whether a booking share pays exactly the document's gross amount.
bool bankevidenz_betrag(db::Connection& conn, std::int64_t document_id, const models::Extraction& extraction);

// The readable label of a coded value (document types including the user's
// own, payment kinds translated); anything else unchanged.
util::Json klartext(db::Connection& conn, const std::string& field, const util::Json& value);

}  // namespace fendrel::corrections
