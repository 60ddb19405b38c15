#pragma once
// Installs at start what a lower module still asks of a higher one: the
// re-evaluation the processing job resumes. The program calls it once at
// start; tests that want it call it too. Beside it the compositions the web
// and the command line pass to the statement import and the account owners.
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/kontozuordnung.hpp"

namespace fendrel::verdrahtung {

void einrichten();

// The steps around a statement import and removal (`auszugsschritte::standard`),
// which every caller of the import (road, web API, command line) passes.
kontoauszug::Schritte auszugsschritte();
// The household persons for the owner choice of accounts.
kontozuordnung::Personen kontopersonen();

}  // namespace fendrel::verdrahtung
