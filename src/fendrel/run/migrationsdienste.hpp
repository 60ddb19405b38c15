#pragma once
// The full program's code for the data steps of the schema migrations: the
// services in modules above the database layer (placeholder values, status
// markers, the reverse-charge rule, the gross-total repair, cash discounts,
// the cash book, invoices) and the tables of the federation. Composed here,
// the lowest layer that sees every module a step calls, so that every opener
// of a write connection migrates with the same steps.
#include <functional>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"

namespace fendrel::migrationsdienste {

const db::Schrittdienste& dienste();

// Called before the steps that bring a database of an older schema (`von`,
// at least 1) up to this build's: the program makes its backup there, so that
// an older build can be gone back to with the state it last wrote. A failure
// stops the upgrade; the database stays as it was. Installed once by the
// program's entry; without one, nothing happens before the steps.
using VorUpgrade = std::function<void(db::Connection& conn, int von, int bis)>;
void vor_upgrade_setzen(VorUpgrade vorher);

// db::migrate with these services.
void migrate(db::Connection& conn);
void migrate(db::Connection& conn, int bis);

}  // namespace fendrel::migrationsdienste
