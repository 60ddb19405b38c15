#pragma once
// The compositions the web and the command line pass to the statement import
// and to the account owners' choice.
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/kontozuordnung.hpp"

namespace fendrel::verdrahtung {

// The steps around a statement import and removal (`auszugsschritte::standard`),
// which every caller of the import (road, web API, command line) passes.
kontoauszug::Schritte auszugsschritte();
// The household persons for the owner choice of accounts.
kontozuordnung::Personen kontopersonen();

}  // namespace fendrel::verdrahtung
