#pragma once
// Values compared in the order SQLite sorts them, for lists ordered in C++
// that must come out as an ORDER BY over the same column would.
#include "fendrel/db/connection.hpp"

namespace fendrel::db {

// -1, 0 or 1: NULL first, then numbers by value (integers and reals mixed),
// then text and blobs byte for byte, the shorter first on a tie.
int sqlite_vergleich(const Wert& a, const Wert& b);

}  // namespace fendrel::db
