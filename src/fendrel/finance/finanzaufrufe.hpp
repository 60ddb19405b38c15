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

namespace reminders {
bool sync_from_extraction(db::Connection& conn, std::int64_t document_id);
bool sync_garantie(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
}

}  // namespace fendrel::finanzaufrufe
