#pragma once
// Installs the services that the data steps of the schema migrations call in
// modules above the database layer (placeholder values, status markers, the
// reverse-charge rule, the gross-total repair). The program calls it once at
// start, before it opens the first write connection.
namespace fendrel::migrationsdienste {

void einrichten();

}  // namespace fendrel::migrationsdienste
