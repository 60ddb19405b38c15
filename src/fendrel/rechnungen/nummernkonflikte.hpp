#pragma once
// Number conflicts between devices: the schema part.
#include "fendrel/db/connection.hpp"

namespace fendrel::rechnungen::nummernkonflikte {

// Whether the table exists.
bool bereit(db::Connection& conn);
// Creates (if missing) the table, its index and its four guards inside the
// caller's transaction.
void migration(db::Connection& conn);

}  // namespace fendrel::rechnungen::nummernkonflikte
