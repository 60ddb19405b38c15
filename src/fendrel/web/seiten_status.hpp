#pragma once
// Routes that tell the outside how this instance runs, bring its window
// forward, end a login session, and start processing runs on behalf of the
// pages, the hand-over routes, the set-up and the run control:
//   GET  /start            the static start page, open without login
//   GET  /api/status       counts, totals, last job, run state and progress
//   POST /fenster/zeigen   loopback clients only (404 for others)
//   POST /abmelden         ends the session on the server, deletes the cookie
// (/gesundheit is registered with the application itself.)
//
// Every run started here passes the one run lock: a start while a run is
// active starts nothing; through the run control it becomes a request to
// the active run to look into the source folders again.
#include <filesystem>
#include <functional>
#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::web {

class App;

// Starts a processing run on the thread "fendrel-lauf" when processing is
// not paused, the equipment is not being fetched and the run lock is free;
// true when a run was started. The lock is taken here, before the thread
// exists, so two quick starts never both find it free.
bool lauf_starten(const config::Settings& settings, const std::string& trigger, bool reprocess = false);

// The starter the run control calls: a run with fresh settings of the data
// folder and the reason as its trigger.
bool anstoss_starter(const std::filesystem::path& data_dir, const std::string& grund);


// Brings the program's own native window forward; false without one. No
// native window exists in this build: the slot stays empty unless a window
// installs itself.
std::function<bool()>& fenster_nach_vorn();

// Whether the model-service equipment is being fetched (runs wait for it).
// Nothing fetches equipment in this build: the slot stays empty.
std::function<bool()>& einrichtung_laeuft();

// The status answer of /api/status for the application's data folder.
util::Json status_antwort(App& app);

void status_routen(App& app);

}  // namespace fendrel::web
