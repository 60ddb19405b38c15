#pragma once
// The capture boundary: the date from which documents count in lists,
// reports and figures. Automatic: the earliest checked statement of a
// business account, computed afresh at every use (a stored value would go
// stale when an earlier statement arrives). Or a date set by hand.
#include <cstdint>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"

namespace fendrel::erfassung {

// Earliest `von` among checked statements of accounts of kind FIRMA.
std::optional<std::string> fruehester_auszug(db::Connection& conn);
// The effective boundary as ISO date text, or nothing.
std::optional<std::string> grenze(db::Connection& conn, const config::Settings& settings);
// What the automatic would give, whatever the switch says.
std::optional<std::string> vorschlag(db::Connection& conn);
std::optional<config::Datum> grenze_als_datum(db::Connection& conn, const config::Settings& settings);

}  // namespace fendrel::erfassung

namespace fendrel::db {
struct Filter;
}
namespace fendrel::erfassung {
// How many documents the filter would find but the boundary hides (those
// dated before it), so a list can say why it shows fewer than there are.
std::int64_t ausgeblendet(db::Connection& conn, db::Filter filter, const std::string& grenze);
// Whether the boundary in force comes from the statements (automatic) or was set by hand.
bool automatisch(const config::Settings& settings);
}  // namespace fendrel::erfassung
