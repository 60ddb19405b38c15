#pragma once
// The full program's code for the data steps of the schema migrations: the
// services in modules above the database layer (placeholder values, status
// markers, the reverse-charge rule, the gross-total repair, cash discounts,
// the cash book, invoices) and the tables of the federation. Composed here,
// the lowest layer that sees every module a step calls, so that every opener
// of a write connection migrates with the same steps.
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"

namespace fendrel::migrationsdienste {

const db::Schrittdienste& dienste();

// db::migrate with these services.
void migrate(db::Connection& conn);
void migrate(db::Connection& conn, int bis);

}  // namespace fendrel::migrationsdienste
