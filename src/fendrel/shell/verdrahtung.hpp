#pragma once
// Installs at start what lower modules still ask of higher ones: the
// payments' writes and after-effects (`zahlungen::dienste()`), the bank
// evidence of the direction step, the repository's services of corrections
// and persons, and the re-evaluation the processing job resumes. The road
// itself calls its steps directly. The program calls it once at start; tests
// that want these services call it too.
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
