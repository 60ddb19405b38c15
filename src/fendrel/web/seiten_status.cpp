/*
 * Registers the status routes and starts processing runs in the background. Both a direct start
 * and one from the run control end in lauf_starten, which takes the run lock and passes it to a
 * detached thread that gives it back. The two slots for window and set-up are process-wide
 * functions that may be empty, so callers test them before the call.
 */
#include "fendrel/web/seiten_status.hpp"

#include <pthread.h>

#include <thread>

#include "fendrel/core/logging_setup.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"

namespace fendrel::web {

namespace {

auto log() { return logging_setup::get_logger("web.status"); }

// Linux takes at most 15 characters here; a longer name is refused and the thread keeps its old
// one.
void faden_benennen(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

Response nicht_gefunden() { return Response::json({{"detail", "Not Found"}}, 404); }

}  // namespace

// No lock guards the slot, so it should be filled before other threads read it.
std::function<bool()>& fenster_nach_vorn() {
  static std::function<bool()> f;
  return f;
}

std::function<bool()>& einrichtung_laeuft() {
  static std::function<bool()> f;
  return f;
}

bool lauf_starten(const config::Settings& settings, const std::string& trigger, bool reprocess) {
  // Both checks come before the lock is taken, so these early returns have nothing to give back.
  if (laufsperre::pausiert()) return false;
  if (auto& e = einrichtung_laeuft(); e && e()) return false;
  auto token = scheduler::sperre_fuer_faden();
  if (!token) return false;
  try {
    // Settings, trigger and token are captured by value, because the detached thread outlives this
    // call.
    std::thread([settings, trigger, reprocess, t = *token] {
      faden_benennen("fendrel-lauf");
      // An exception leaving the thread would end the whole program, and the lock would not be
      // given back below.
      try {
        scheduler::run_process_job(settings, trigger, {}, reprocess, true);
      } catch (const std::exception& e) {
        log()->error("Lauf ({}) beendet: {}", trigger, e.what());
      } catch (...) {
        log()->error("Lauf ({}) beendet", trigger);
      }
      scheduler::sperre_zurueck(t);
    }).detach();
  } catch (...) {
    // When the thread cannot be created, nobody else would return the lock, and every later start
    // would find it taken.
    scheduler::sperre_zurueck(*token);
    throw;
  }
  return true;
}

bool anstoss_starter(const std::filesystem::path& data_dir, const std::string& grund) {
  auto settings = config::load_settings(data_dir);
  // Set again after loading, so the run works in the folder asked for whatever the loaded settings
  // name.
  settings.data_dir = data_dir;
  return lauf_starten(settings, grund);
}

util::Json status_antwort(App& app) {
  auto settings = app.settings();
  auto conn = app.db(settings);
  util::Json counts = util::Json::object();
  for (const auto& [k, v] : db::status_counts(conn)) counts[k] = v;
  util::Json totals = util::Json::object();
  for (const auto& [typ, s] : reports::totals_by_type(conn))
    totals[typ] = util::Json{{"count", s.count},
                             {"net_cents", s.net_cents},
                             {"vat_cents", s.vat_cents},
                             {"gross_cents", s.gross_cents},
                             {"ohne_netto", s.ohne_netto}};
  auto job = db::latest_job(conn);
  auto fortschritt = scheduler::lauf();
  // Works on a local copy, so the run's own progress keeps its summary; the answer just leaves it
  // out.
  if (fortschritt.is_object()) fortschritt.erase("summary");
  return util::Json{{"counts", counts},
                    {"totals", totals},
                    {"last_job", job ? db::als_json(*job) : util::Json(nullptr)},
                    {"running", laufsperre::lauf_aktiv()},
                    {"progress", fortschritt}};
}

void status_routen(App& app) {
  App* a = &app;
  auto& r = app.router();

  r.get("/start", [a](Request&) {
    auto text = util::try_read_file(a->ordner().statisch / "start.html");
    if (!text) return nicht_gefunden();
    return Response::text(std::move(*text), 200, "text/html; charset=utf-8");
  });

  r.get("/api/status", [a](Request&) { return Response::json(status_antwort(*a)); });

  r.post("/fenster/zeigen", [](Request& q) {
    // With sharing on the same application listens on the home network;
    // nobody there may make a window pop up on this screen.
    if (!ist_loopback(q.remote_addr)) return nicht_gefunden();
    bool gezeigt = false;
    if (auto& f = fenster_nach_vorn(); f) gezeigt = f();
    return Response::json({{"gezeigt", gezeigt}});
  });

  r.post("/abmelden", [a](Request& q) {
    // The session ends on the server too: a copy of the cookie opens nothing afterwards.
    zugang::beende_sitzung(a->data_dir(), q.cookie(KEKS));
    // Status 303 makes the browser fetch the login page with GET after this POST; Max-Age=0 makes
    // it drop the cookie.
    auto antwort = Response::redirect("/anmelden", 303);
    antwort.add_header("Set-Cookie", std::string(KEKS) + "=\"\"; Max-Age=0; Path=/; HttpOnly; SameSite=Lax");
    return antwort;
  });

  // Every trigger of a run from now on goes through the run control, which
  // turns a trigger during an active run into a request to look again.
  const auto data_dir = app.data_dir();
  // The starter holds its own copy of the folder path and loads settings at each trigger, so
  // changed settings apply from the next run on.
  laufsteuerung::einrichten(data_dir, [data_dir](const std::string& grund) { return anstoss_starter(data_dir, grund); });
}

}  // namespace fendrel::web
