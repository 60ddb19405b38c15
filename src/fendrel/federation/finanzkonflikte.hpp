#pragma once
// Decisions about finance conflicts between devices: the schema part, the
// record of decisions and the settling of waiting manifests that have
// become known.
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzkonflikte {

// Creates finanzkonflikt_entscheidungen if missing; inside the caller's transaction.
void migration(db::Connection& conn);

// Every waiting finance-relation manifest whose records' revisions are all
// known here (heads, histories, discarded revisions) is recorded as received
// and marked applied; unreadable ones are left alone. Returns their number.
// Inside the caller's transaction.
int bekannte_erledigen(db::Connection& conn);

// The newest decision records, newest first: {zeitpunkt, geraet, partner,
// wahl, objekte}; empty when the table is missing.
util::Json entscheidungen(db::Connection& conn, int grenze = 20);

}  // namespace fendrel::finanzkonflikte
