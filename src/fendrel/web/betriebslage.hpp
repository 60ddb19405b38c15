#pragma once
// The application frame's operational state: the update corner's state and
// actions for the operations page, the banners on top of every page (sample
// data, a waiting update), and the background work a serving program starts
// (the hourly automatic update step, the equipment setup at start).
#include <filesystem>
#include <optional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::web {

class App;

// The `updates` section of the operations page. Asks the feed at most once
// a day (the cache answers otherwise).
util::Json update_lage(const std::filesystem::path& data_dir, const config::Settings& settings);

// The actions of the update corner: "pruefen" (the feed now, then download
// and install a newer version), "laden" and "oeffnen" (download when needed
// and install the hinted version), "anstossen" (the automatic step now, in
// its own thread). Failures are logged, never raised. False for an unknown action.
bool update_aktion(const std::filesystem::path& data_dir, const std::string& was);

// The automatic update step now, in its own thread; false while one runs.
bool update_anstossen(const std::filesystem::path& data_dir);

// The banners: sample data with its way out, and an update the program
// does not take over by itself (when it does, the automatic step is set
// off instead). The update banner reads the last feed check and never asks
// the feed itself. A banner that fails to build is left out; never raises.
util::Json baender(const std::filesystem::path& data_dir);

// "DD.MM.YYYY HH:MM" of a local ISO time, or "" when it does not read.
std::string anzeigezeit(const std::string& iso);

// Background tasks of a serving program: the equipment setup at start when
// it is wanted and something is missing.
void betriebsaufgaben(App& app);

// The scheduler's hourly update step: "aus" with the check switched off,
// else the background step's word; "fehler" when it failed (logged at
// debug level only, an update problem never disturbs the loop).
std::string run_update_job(const std::filesystem::path& data_dir, const config::Settings& settings);

}  // namespace fendrel::web
