#pragma once
// The capture boundary: the date from which documents count in lists,
// reports and figures. Automatic: the earliest checked statement of a
// business account, computed afresh at every use (a stored value would go
// stale when an earlier statement arrives). Or a date set by hand.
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
// The list filter with the boundary applied as its lower date, unless the
// caller already chose one.
db::Filter mit_grenze(db::Connection& conn, const config::Settings& settings, db::Filter filter);
}  // namespace fendrel::erfassung
