#pragma once
// The frame around one processing run as the application performs it: the
// hand-over of the run lock (`laufsperre`) to a run thread, the job record of
// a run and the run display state the pages poll.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::scheduler {

// Whether the equipment setup runs (the model service or its models are
// being set up): no run starts without a click meanwhile, since every
// document would fail on the missing model. The serving program installs
// the question; without one nothing waits.
void setze_einrichtungsabfrage(std::function<bool()> abfrage);
bool einrichtung_laeuft();

// Raised from a progress callback to leave a run between two documents.
struct Pausiert {};

// A run launched on a new thread: the starter takes the lock on its own
// thread and gets a token; the run takes the lock over (sperre_gehalten);
// the starter's safety net releases it only when the run never took over.
std::optional<std::uint64_t> sperre_fuer_faden();
void sperre_zurueck(std::uint64_t token);

using Progress = std::function<void(const std::string& event, const util::Json& payload)>;

// Replacements for steps of a processing job, for tests; an empty member is
// the real step.
struct Jobschritte {
  pipeline::Schritte strasse;  // the road's steps
  // The exclusion clean-up of the sources before and after the run. Real:
  // `quellumfang::nachholen`.
  std::function<void(db::Connection&, const config::Settings&)> ausschluesse_nachholen;
};

// One processing run with its job row, display state, pause, stop and
// restart at document boundaries, and the follow-up run when a trigger came
// in meanwhile. Returns the run summary's dictionary form, or a map with
// `skipped`, `neustart` or `error`.
util::Json run_process_job(const config::Settings& settings, const std::string& trigger,
                           const Progress& progress = {}, bool reprocess = false, bool sperre_gehalten = false,
                           const Jobschritte& schritte = {});

// Queues one document again after its reading settings changed (status
// PENDING, review reasons cleared, attempts 0; with `ocr_geaendert` also
// without its recognised text). Failures are only logged.
void neu_einreihen(const config::Settings& settings, std::int64_t document_id, bool ocr_geaendert);

// A copy of the run display state (running, trigger, phase, total, done,
// file, geprueft, neu, beginn, summary); empty before the first run.
util::Json lauf();

// The starter of runs without a click: takes the run lock on the calling
// thread and launches the run on the thread `fendrel-lauf`; declines while
// paused, while the equipment setup runs or while a run holds the lock.
std::function<bool(const std::string& grund)> lauf_starter(const std::filesystem::path& datenordner);

// --- the scheduler loop ------------------------------------------------------------
// The continuous operation of the program: every TICK_SECONDS it reconciles
// the folder watcher, starts processing runs on the interval and follow-up
// runs while documents wait, makes the daily backup, runs the settings check
// and the control scan, pulls from paired devices, checks for updates, sends
// the monthly package and runs the daily payment check.

inline constexpr int TICK_SECONDS = 30;
inline constexpr int NACHLAUF_MINUTEN = 2;
inline constexpr int VERBUND_MINUTEN = 10;
inline constexpr int UPDATE_MINUTEN = 60;

// Local wall-clock time without a zone (counted from the epoch as if it were UTC).
using Wandzeit = std::chrono::sys_seconds;
Wandzeit jetzt_lokal();
// A stored UTC time ("YYYY-MM-DD HH:MM:SS" or with "T") as local wall-clock time.
std::optional<Wandzeit> utc_text_lokal(std::string_view text);
// "H:M" with hour 0-23 and minute 0-59 (one or two digits each).
std::optional<std::pair<int, int>> uhrzeit_lesen(std::string_view text);

// Due rules; `last` is absent when the job never ran.
bool should_run_process(Wandzeit now, std::optional<Wandzeit> last, std::int64_t interval_minutes);
bool should_run_backup(Wandzeit now, std::optional<Wandzeit> last, std::string_view uhrzeit);
// "scheduler", "nachlauf" or nothing.
std::optional<std::string> verarbeitung_faellig(Wandzeit now, std::optional<Wandzeit> last_scheduled,
                                                std::int64_t interval_minutes,
                                                std::optional<Wandzeit> last_nachlauf, std::int64_t wartend);
bool should_run_monatsversand(Wandzeit now, std::optional<Wandzeit> last, std::int64_t tag,
                              std::string_view uhrzeit);

// The jobs of subsystems the loop drives. An empty slot means the subsystem
// is not part of this build: when due, the job writes its row (or, for the
// frequent ones, one row per loop) saying it is unavailable.
struct Jobs {
  std::function<util::Json(const config::Settings&, const std::string& trigger)> process;  // default run_process_job
  std::function<util::Json(const config::Settings&, const std::string& trigger)> mail;
  std::function<util::Json(const config::Settings&, const std::string& trigger)> backup;
  std::function<util::Json(const config::Settings&)> verbund;
  std::function<util::Json(const config::Settings&, const std::string& trigger)> monatspaket;
  std::function<util::Json(const config::Settings&, const std::string& trigger)> zahlungen;
  std::function<std::string(const std::filesystem::path&, const config::Settings&)> update;
  // Whether the program is quiet enough for a due daily job (the backup,
  // the monthly package, the payment check) now; it may wait a little and
  // ends its wait when `abbrechen` says so. While it says no, the job waits
  // for the next tick, for at most AUFSCHUB_MINUTEN after it came due.
  // Empty: always quiet.
  std::function<bool(const std::function<bool()>& abbrechen)> ruhig;
};

inline constexpr int AUFSCHUB_MINUTEN = 5;

// A monthly package job that failed (not ready to send, the server refused)
// is tried again once a day at the monthly time, within the month it came
// due in, until it is sent; a job that had nothing to send or found the
// month sent is not. `paket_wiederholen` reads the job's summary.
bool paket_wiederholen(const util::Json& summary);
bool monatsversand_wiederholen(Wandzeit now, std::optional<Wandzeit> last, std::string_view uhrzeit);

// The sentence in the row of a job whose subsystem is not in this build.
std::string nicht_verfuegbar_text(std::string_view kind);

// Seed times from the job history: newest process, backup and monatspaket rows.
struct Seeds {
  std::optional<Wandzeit> process, backup, monatspaket;
  bool monatspaket_gescheitert = false;  // the newest monatspaket row failed in a way worth another try
};
Seeds letzte_laeufe(const std::filesystem::path& datenordner);
// Number of PENDING documents; 0 on a database error.
std::int64_t wartende_belege(const config::Settings& settings);

class Planer {
 public:
  using Uhr = std::function<Wandzeit()>;
  explicit Planer(std::filesystem::path datenordner, Jobs jobs = {}, Uhr uhr = {});
  ~Planer();
  Planer(const Planer&) = delete;
  Planer& operator=(const Planer&) = delete;

  // The loop on a thread of its own; `stoppen` sets the stop event, which
  // ends the wait at once, and waits at most `warten` for the loop (a job
  // still running is left to finish by itself; a program stop ends it at the
  // next document boundary). The program's stop request ends the loop too.
  void starten();
  void stoppen(std::chrono::milliseconds warten = std::chrono::seconds(3));
  bool laeuft() const;

  // The loop on the calling thread until the stop event is set or the program
  // stop is requested; `warten` waits for at most the given time and answers
  // true when the caller wants the loop to end.
  void schleife(const std::function<bool(std::chrono::milliseconds)>& warten = {});

  // For tests: seed, then run ticks at chosen times.
  void seeden();
  void takt();
  // The folders the watcher watches now.
  std::vector<std::string> beobachtet() const;

  struct Kern;

 private:
  std::shared_ptr<Kern> kern_;
};

}  // namespace fendrel::scheduler
