#pragma once
// Work that must see the committed state, such as files written from the
// rows: it runs at once outside a transaction, else right after the open one
// commits, and is dropped when that one rolls back, so that no file shows a
// state the database never kept. A failing task is logged, not raised.
#include <functional>

#include "fendrel/db/connection.hpp"

struct sqlite3;

namespace fendrel::db {

void nach_commit(Connection& conn, std::function<void(Connection&)> aufgabe);

namespace nach_commit_intern {
// Called by the connection after each statement it runs to its end: runs
// what waits once no transaction is open any more.
void pruefen(Connection& conn);
// Called before the handle closes: its waiting tasks go.
void vergessen(sqlite3* db);
}  // namespace nach_commit_intern

}  // namespace fendrel::db
