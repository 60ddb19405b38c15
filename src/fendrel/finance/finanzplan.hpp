#pragma once
// The financial plan: the user's own estimates as one JSON document in a
// table with exactly one row. The server checks only the outer shape and the
// size; all arithmetic of the plan is the page's. Each save is journalled
// whole so that the newest plan wins on the user's other devices.
#include <cstddef>
#include <optional>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzplan {

inline constexpr std::size_t MAX_BYTES = 2097152;  // 2 MiB of stored JSON text

class PlanFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// The stored text form: one line, ", " and ": ", non-ASCII kept.
std::string als_text(const util::Json& plan);

// The stored plan, or nothing (also for a row that is no JSON object).
std::optional<util::Json> lesen(db::Connection& conn);
// Checks the shape (object, lists, version, accounts, size); returns the plan unchanged.
const util::Json& pruefe(const util::Json& plan);
// Checks, stores and journals; returns what was stored.
util::Json speichern(db::Connection& conn, const util::Json& plan);
// A plan from a device that does not know the newer budget fields, completed
// from the own plan; every other received value unchanged.
util::Json altgeraet_ergaenzen(const util::Json& eigen, const util::Json& empfangen);

}  // namespace fendrel::finanzplan
