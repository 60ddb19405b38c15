#pragma once
// The finance calls the document road makes, in their plainest form until
// the finance modules themselves take them over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::finanzaufrufe {

namespace zahlungsart {
// Exactly one of "karte", "bar", "lastschrift", "ueberweisung", "unbekannt".
std::string erkenne(const std::optional<std::string>& text, std::string_view document_type,
                    const std::optional<std::string>& iban);
}

namespace zahltag {
// A "due date" before the document date that the text names as the payment date becomes it.
std::pair<models::Extraction, bool> korrigieren(models::Extraction extraction, std::string_view text);
}

namespace bankwechsel {
inline constexpr std::string_view GRUND = "iban_geaendert";
// The supplier's known IBANs when the incoming invoice names another one; else empty.
std::vector<std::string> pruefe(db::Connection& conn, std::int64_t document_id, const models::Extraction& ex);
}

namespace reminders {
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id);
bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
}

namespace skonto {
bool aus_text_uebernehmen(db::Connection& conn, std::int64_t document_id, std::string_view text);
void frist_synchronisieren(db::Connection& conn, std::int64_t document_id, const config::Settings& settings);
}

}  // namespace fendrel::finanzaufrufe
