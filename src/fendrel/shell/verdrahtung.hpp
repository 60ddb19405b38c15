#pragma once
// The compositions the web and the command line pass to the statement import
// and to the account owners' choice.
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/finance/kontozuordnung.hpp"
#include "fendrel/federation/verbund_angleich.hpp"
#include "fendrel/federation/verbund_lauf.hpp"

namespace fendrel::verdrahtung {

// The steps around a statement import and removal (`auszugsschritte::standard`),
// which every caller of the import (road, web API, command line) passes.
kontoauszug::Schritte auszugsschritte();
// The household persons for the owner choice of accounts.
kontozuordnung::Personen kontopersonen();
// What the pull run calls above its layer: a received file is registered
// the way the rebuild from the store takes a file back, without journal entries,
// and the received journal applied through the writers above it.
verbund_lauf::Dienste verbunddienste();
// The writers of the intake side that the apply run hands entries to.
verbund_angleich::Empfaenger verbundempfaenger();
// One pull run against every partner in turn, recorded as a job of kind
// "verbund" with its trigger (the scheduler's tick, the page's button); the
// job's summary is also handed back when asked for.
std::vector<verbund_lauf::Abgleichbilanz> verbund_lauf_mit_job(db::Connection& conn, const config::Settings& settings,
                                                              const std::string& ausloeser,
                                                              util::Json* zusammenfassung = nullptr);
// The federation job of the scheduler; skipped while there is no partner.
util::Json run_verbund_job(const config::Settings& settings);

}  // namespace fendrel::verdrahtung
