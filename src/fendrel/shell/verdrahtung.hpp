#pragma once
// Composes the document road from the steps of the modules that own them:
// each step is a plain function of its module, and only this file puts them
// into the road's hook table (pipeline::hooks()), so neither the road nor the
// steps include each other. The program calls it once at start; tests that
// want the whole road call it too. Modules that still keep state between two
// hooks install themselves (`einhaengen`).
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/kontozuordnung.hpp"

namespace fendrel::verdrahtung {

void einrichten();

// The steps around a statement import and removal, composed from their
// owners: the bank federation's writer when it is ready, the direction
// self-correction and the revalidation of the bank document. Every caller
// of the import (road, web API, command line) passes this value.
kontoauszug::Schritte auszugsschritte();
// The household persons for the owner choice of accounts.
kontozuordnung::Personen kontopersonen();

}  // namespace fendrel::verdrahtung
