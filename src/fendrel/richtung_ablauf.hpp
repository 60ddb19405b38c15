#pragma once
// Stored direction decisions of documents and the stored inputs they are
// made again from (page texts, hand values, model values).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/richtung.hpp"

namespace fendrel::db {
class Connection;
}
namespace fendrel::config {
struct Settings;
}
namespace fendrel::models {
struct Extraction;
}

namespace fendrel::richtung_ablauf {

inline const std::vector<std::string> RECHNUNGSTYPEN = {"INCOMING_INVOICE", "OUTGOING_INVOICE", "INVOICE_UNRESOLVED"};

// Writes the decision of a document (replacing any earlier one) or, with
// none, deletes it. Opens no transaction of its own: the caller runs it inside
// the document's own transaction.
void speichern(db::Connection& conn, std::int64_t document_id, const std::optional<richtung::Entscheidung>& e);
// The stored decision, or none (also when the stored JSON is unreadable).
std::optional<richtung::Entscheidung> laden(db::Connection& conn, std::int64_t document_id);

// Page texts from the recognised text and the JSON list of code-point
// offsets where pages begin; fewer than two offsets (or unreadable JSON):
// the whole text is one page.
std::vector<std::string> seiten_aus(std::string_view text, const std::optional<std::string>& offsets_json);
std::vector<std::string> seiten_aus(std::string_view text, const std::vector<std::int64_t>& offsets);

// Hand-corrected supplier, customer and document_type (scope extraction),
// the later correction winning for a field.
std::map<std::string, std::optional<std::string>> hand_werte(db::Connection& conn, std::int64_t document_id);

// Supplier and customer as the model read them: the value a correction of
// that field replaced, else the current value handed in.
std::pair<std::optional<std::string>, std::optional<std::string>> modellwerte(
    db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& supplier_jetzt,
    const std::optional<std::string>& customer_jetzt);

struct ModellEingaben {
  std::optional<std::string> richtung;  // incoming / outgoing (anything else: none)
  std::optional<std::string> aussteller, empfaenger;  // raw model parties; none: the extraction's
  util::Json lesen;  // reading places or null
  util::Json xml;    // e-invoice parties {aussteller, empfaenger, ustid} or null
};

// Decides the direction of a freshly read document: the extraction gets the
// decision's type and, where the model swapped the parties (and no hand
// correction or e-invoice names them), swapped supplier and customer.
// Bank evidence is not gathered here yet. `ident` none: loaded.
richtung::Entscheidung bestimmen(db::Connection& conn, const config::Settings& settings, std::int64_t document_id,
                                 const std::string& ocr_text, const std::optional<std::string>& seiten_offsets,
                                 models::Extraction& extraction, const ModellEingaben& modell,
                                 const std::optional<identitaet::Identitaet>& ident = std::nullopt);

}  // namespace fendrel::richtung_ablauf
