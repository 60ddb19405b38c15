#pragma once
// The preview of moving an existing store into the layout `unterlagen`:
// where each document would go, which targets collide, and which old states
// have no clear meaning in the new order. Read-only: executing such a move
// needs a release of its own and is not offered; nothing is moved, deleted
// or overwritten here.
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ablage_umzug {

// Keys: struktur, dokumente, bewegungen, eintraege, konflikte, ungeklaert,
// freigabe_noetig (always true).
util::Json vorschau(db::Connection& conn, const config::Settings& settings);

}  // namespace fendrel::ablage_umzug
