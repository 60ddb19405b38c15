#pragma once
// The web application of one data folder: its route table, the request
// chain in front of it, the per-request settings and database, the two
// state fields and the lifespan (start and stop work of the main server).
//
// Request chain, outside in:
//   1 error guard      any unhandled error -> 500
//   2 language         the interface language of fresh settings, per request
//   3 login gate       open paths; else session (password set) or loopback client
//   4 consent gate     POST to a processing route without consent -> 403
//   5 host check       Host and Origin must name an allowed host (not /gesundheit)
//   6 compression      gzip for clients that are not loopback
//   7 error mapping    unreadable database 503, issued invoice 409, every other error of ours by its kind
//   8 route            the first matching route of the table, else 404
//
// Registering a route: app.router().get("/pfad/{id}", [&](web::Request& r) {
//   auto s = app.settings(); auto conn = app.db(s); ... return web::Response::json(...); });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/web/http.hpp"

namespace fendrel::web {

namespace fs = std::filesystem;

// A failed migration during a request; answered with 503 and the sentence.
class MigrationGescheitert : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

// Set once when the application stops; background tasks watch it.
class StopEvent {
 public:
  void set();
  bool is_set() const { return gesetzt_.load(); }
  // Waits until set or the time is over; true when set.
  bool wait_for(std::chrono::milliseconds dauer) const;

 private:
  std::atomic<bool> gesetzt_{false};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
};

// Folders of the front end: static files and the optional licence notices.
struct Ordner {
  fs::path statisch;
  fs::path lizenzen;
  fs::path vorlagen;  // the page templates; empty: those of the source tree
};
// "static", "lizenzen" and "templates" beside the executable when present,
// else the source tree's web/static, web/lizenzen and the package's templates.
Ordner standard_ordner();

class App {
 public:
  explicit App(fs::path data_dir, Ordner ordner = standard_ordner());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const fs::path& data_dir() const { return data_dir_; }
  const Ordner& ordner() const { return ordner_; }
  Router& router() { return router_; }

  // The whole request chain; what the HTTP server calls for every request.
  Response bearbeiten(Request& req);

  // Fresh settings with the standard folders created.
  config::Settings settings() const;
  // A connection brought up to date; the caller owns it. A failed migration
  // stores its sentence and throws MigrationGescheitert.
  db::Connection db(const config::Settings& settings);

  // Whether an upload may be streamed to disk before its route runs: only
  // from senders the route would let in (a valid session, or this computer
  // while no password is set; a valid share key for the shortcut route;
  // this computer for the local forwarding). Judged from the request head.
  bool darf_streamen(const Request& kopf) const;

  // The login gate's refusal (401, or the way to the login page), or
  // nothing when the sender may go on. Needs only the request head, so the
  // HTTP server asks it before it reads a body.
  std::optional<Response> anmeldung_fehlt(const Request& kopf) const;

  std::optional<std::string> migrations_fehler() const;
  std::optional<std::string> db_unlesbar() const;
  void setze_migrations_fehler(std::optional<std::string> satz);
  void setze_db_unlesbar(std::optional<std::string> satz);

  StopEvent& stop_event() { return stop_event_; }

  // instanz_id of the data folder, resolved at the first call: the folder
  // this application serves does not move while it serves, and /gesundheit
  // would otherwise resolve every component of its path at each request.
  const std::string& instanz() const;

  // Keeps the /api router's state alive as long as the application.
  void api_halten(std::shared_ptr<void> api) { api_ = std::move(api); }

  // The page shell answer for page paths (the front end's HTML page).
  std::function<Response(Request&)> seitenhuelle;

  // A background task started by the lifespan; it must return soon after
  // the stop event is set.
  using Aufgabe = std::function<void(const StopEvent&)>;
  void aufgabe_hinzufuegen(std::string name, Aufgabe aufgabe);

  // Start work before serving (database check and migration, jobs left
  // open, background tasks) and stop work after serving (stop event, at
  // most 3 seconds for the tasks). Only the main server runs them.
  void lebenszeit_beginnen();
  void lebenszeit_beenden();

 private:
  struct Kontext;
  Response kette(Request& req, Kontext& k, std::size_t stufe);
  Response route(Request& req);

  fs::path data_dir_;
  Ordner ordner_;
  Router router_;
  StopEvent stop_event_;
  mutable std::mutex zustand_;
  std::optional<std::string> migrations_fehler_;
  std::optional<std::string> db_unlesbar_;

  std::shared_ptr<void> api_;

  mutable std::once_flag instanz_einmal_;
  mutable std::string instanz_;

  struct Laufend;
  std::vector<std::pair<std::string, Aufgabe>> aufgaben_;
  std::vector<std::shared_ptr<Laufend>> laufend_;
};

// Builds the application with its own routes: licence notices and static
// files, the health answer, the set-up page and the root page.
std::unique_ptr<App> create_app(const fs::path& data_dir, Ordner ordner = standard_ordner());

// --- parts of the chain, exposed for tests and other routes ---
inline constexpr std::string_view KEKS = "fendrel_sitzung";
bool ist_loopback(std::string_view client_host);
// A request made at this computer itself: a loopback client with no proxy
// header naming another client in front of it.
bool am_rechner_selbst(const Request& req);
// Whether an answer to this client for this path may be compressed.
bool packen(std::string_view path, std::string_view client_host);
// POST routes that need the consent to processing.
bool zustimmungspflichtig(std::string_view method, std::string_view path);
// Paths that pass the login gate: the exact path or anything below it.
bool offener_pfad(std::string_view path);
std::set<std::string> erlaubte_hosts(const fs::path& data_dir);
bool origin_ok(const Request& req, const std::set<std::string>& erlaubt);
std::string migrationsfehler_meldung(const std::exception& fehler);
std::string datenbank_unlesbar_meldung(const fs::path& data_dir);
// gzip of a body (zlib, default level).
std::string gzip_packen(std::string_view daten);
// The id of the instance serving this folder: 16 hex digits of the SHA-256
// of "fendrel-instanz:" and the absolute, resolved folder path.
std::string instanz_id(const fs::path& data_dir);
// Whether `datei` is a regular file inside `wurzel` once both are resolved
// (symbolic links and ".." followed).
bool ist_datei_in(const fs::path& wurzel, const fs::path& datei);
// The health answer of /gesundheit.
util::Json gesundheit(const fs::path& data_dir);
// The same with the instance id already known.
util::Json gesundheit(const fs::path& data_dir, const std::string& instanz);

}  // namespace fendrel::web
