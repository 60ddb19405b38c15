#pragma once
// Decisions about finance conflicts between devices: the schema part.
#include "fendrel/db/connection.hpp"

namespace fendrel::finanzkonflikte {

// Creates finanzkonflikt_entscheidungen if missing; inside the caller's transaction.
void migration(db::Connection& conn);

}  // namespace fendrel::finanzkonflikte
