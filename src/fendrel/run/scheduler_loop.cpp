// The scheduler loop: due rules, seeding from the job history, the tick and
// the loop thread. The processing run itself is in scheduler.cpp.
#include <pthread.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <future>
#include <thread>

#include "fendrel/core/aktivitaet.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/ordnerwache.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::scheduler {

namespace fs = std::filesystem;
using util::Json;
using namespace std::chrono;

namespace {

logging_setup::Logger& log() {
  static auto l = logging_setup::get_logger("scheduler");
  return l;
}

// std::tm counts years from 1900 and months from 0, so tm_year 125, tm_mon 0 and tm_mday 5 give
// 2025-01-05. No zone enters the sum; the caller decides which clock the fields belong to.
Wandzeit aus_tm(const std::tm& t) {
  const auto tag = sys_days(year_month_day(year(t.tm_year + 1900), month(static_cast<unsigned>(t.tm_mon + 1)),
                                           day(static_cast<unsigned>(t.tm_mday))));
  return tag + hours(t.tm_hour) + minutes(t.tm_min) + seconds(t.tm_sec);
}

Wandzeit lokal_von(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return aus_tm(tm);
}

// The due moment today (or on the given day) at the clock time; nothing when
// the text does not read as one.
std::optional<Wandzeit> moment(sys_days tag, std::string_view uhrzeit) {
  auto hm = uhrzeit_lesen(uhrzeit);
  if (!hm) return std::nullopt;
  return tag + hours(hm->first) + minutes(hm->second);
}

}  // namespace

Wandzeit jetzt_lokal() { return lokal_von(std::time(nullptr)); }

// Cutting to 19 characters drops fractions and zone suffixes: "2025-01-05T10:00:00.123Z" is read
// as "2025-01-05 10:00:00" and becomes 11:00 where local time is one hour ahead of UTC. A date
// alone counts as midnight UTC; other text gives nothing.
std::optional<Wandzeit> utc_text_lokal(std::string_view text) {
  std::tm tm{};
  std::string s(text.substr(0, 19));
  if (s.size() == 19 && s[10] == 'T') s[10] = ' ';
  const char* ende = strptime(s.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime answers null on a mismatch, otherwise the first unread character. Text left over
  // after the pattern is refused as well.
  if (!ende || *ende) {
    // The failed first attempt may already have filled some fields; without the reset they would
    // leak into the midnight of a plain date.
    tm = {};
    ende = strptime(s.c_str(), "%Y-%m-%d", &tm);
    if (!ende || *ende) return std::nullopt;
  }
  // timegm reads the fields as UTC, where mktime would take them as local time and the zone offset
  // would be lost.
  return lokal_von(timegm(&tm));
}

std::optional<std::pair<int, int>> uhrzeit_lesen(std::string_view text) {
  auto doppelpunkt = text.find(':');
  if (doppelpunkt == std::string_view::npos || text.find(':', doppelpunkt + 1) != std::string_view::npos)
    return std::nullopt;
  // Two digits at most, so the sum cannot overflow. "7:5" reads as 07:05, while "007:30", "7:",
  // "+7:30" and, by the range check below, "24:00" are refused.
  auto zahl = [](std::string_view t) -> std::optional<int> {
    if (t.empty() || t.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto h = zahl(text.substr(0, doppelpunkt));
  auto m = zahl(text.substr(doppelpunkt + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return std::pair{*h, *m};
}

// An interval of 0 or less switches the rule off, even for a job that never ran. With 15 minutes
// and a last run at 10:00:00 the job is due from 10:15:00 on.
bool should_run_process(Wandzeit now, std::optional<Wandzeit> last, std::int64_t interval_minutes) {
  if (interval_minutes <= 0) return false;
  if (!last) return true;
  return now - *last >= minutes(interval_minutes);
}

// Due once per day from the clock time on, and made up later that day if the moment was missed.
// With "02:00", a last run yesterday at 02:00:10 or today at 01:00 lies before today's moment and
// leaves the job due; one today at 02:00:00 does not. An unreadable time is never due.
bool should_run_backup(Wandzeit now, std::optional<Wandzeit> last, std::string_view uhrzeit) {
  auto faellig = moment(floor<days>(now), uhrzeit);
  if (!faellig || now < *faellig) return false;
  return !last || *last < *faellig;
}

std::optional<std::string> verarbeitung_faellig(Wandzeit now, std::optional<Wandzeit> last_scheduled,
                                                std::int64_t interval_minutes,
                                                std::optional<Wandzeit> last_nachlauf, std::int64_t wartend) {
  // The interval run wins when both are due. With 30 minutes, both last times at 10:00 and three
  // documents waiting, 10:02 gives "nachlauf" and 10:30 gives "scheduler". An interval of 0 stops
  // only the first kind; waiting documents still bring follow-up runs.
  if (should_run_process(now, last_scheduled, interval_minutes)) return "scheduler";
  if (wartend > 0 && should_run_process(now, last_nachlauf, NACHLAUF_MINUTEN)) return "nachlauf";
  return std::nullopt;
}

bool should_run_monatsversand(Wandzeit now, std::optional<Wandzeit> last, std::int64_t tag,
                              std::string_view uhrzeit) {
  const year_month_day heute(floor<days>(now));
  const unsigned letzter = static_cast<unsigned>(year_month_day_last(heute.year(), month_day_last(heute.month())).day());
  // The day is fitted to the current month: 31 becomes 28 in February 2025, and 0 becomes 1.
  // Without this a package set for the 31st would name a date that short months lack.
  const unsigned d = static_cast<unsigned>(std::clamp<std::int64_t>(tag, 1, letzter));
  auto faellig = moment(sys_days(heute.year() / heute.month() / day(d)), uhrzeit);
  if (!faellig || now < *faellig) return false;
  // Once passed, the moment stays due for the rest of the month until a run at or after it is
  // noted, so a program started days later still catches up.
  return !last || *last < *faellig;
}

bool paket_wiederholen(const Json& summary) {
  // The row written for an absent subsystem carries `error` too; its `nicht_verfuegbar` mark keeps
  // it from being tried again every day.
  return summary.is_object() && summary.contains("error") && !summary.contains("nicht_verfuegbar");
}

// Within the month of the last attempt the daily rule decides. After a failure on 5 March at 08:00
// with "08:00" set, the next try is due on 6 March at 08:00. From 1 April this rule says no and
// only the monthly rule can make the package due.
bool monatsversand_wiederholen(Wandzeit now, std::optional<Wandzeit> last, std::string_view uhrzeit) {
  if (!last) return false;
  const year_month_day heute(floor<days>(now)), zuletzt(floor<days>(*last));
  if (heute.year() != zuletzt.year() || heute.month() != zuletzt.month()) return false;
  return should_run_backup(now, last, uhrzeit);
}

std::string nicht_verfuegbar_text(std::string_view kind) {
  if (kind == "mail") return "Mail-Abruf ist in diesem Bau nicht verfügbar";
  if (kind == "backup") return "Sicherung ist in diesem Bau nicht verfügbar";
  if (kind == "verbund") return "Geräteverbund ist in diesem Bau nicht verfügbar";
  if (kind == "monatspaket") return "Monatspaket ist in diesem Bau nicht verfügbar";
  if (kind == "zahlungen") return "Tägliche Zahlungsprüfung ist in diesem Bau nicht verfügbar";
  if (kind == "update") return "Update-Prüfung ist in diesem Bau nicht verfügbar";
  return std::string(kind) + " ist in diesem Bau nicht verfügbar";
}

Seeds letzte_laeufe(const fs::path& datenordner) {
  Seeds s;
  // Without a configuration the database is neither opened nor migrated, and the empty seeds mean
  // that no job has run yet.
  if (!config::config_exists(datenordner)) return s;
  try {
    auto settings = config::load_settings(datenordner);
    settings.data_dir = datenordner;
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    bool paket_gescheitert = false;
    auto zeit = [&](const char* kind) -> std::optional<Wandzeit> {
      // The highest id is the newest row whatever its status, so a failed job also counts as the
      // last run and is not repeated at once after a restart.
      auto z = conn.query_one(
          "SELECT started_at, finished_at, status, summary FROM jobs WHERE kind = ? ORDER BY id DESC LIMIT 1", {kind});
      if (!z) return std::nullopt;
      if (std::string_view(kind) == "monatspaket")
        paket_gescheitert = (*z)["status"].as_text() == "ERROR" && paket_wiederholen(Json::parse((*z)["summary"].as_text(), nullptr, false));
      auto ende = (*z)["finished_at"].as_text();
      // A row without an end time, such as one of a job that was cut off, counts from its start.
      return utc_text_lokal(ende.empty() ? (*z)["started_at"].as_text() : ende);
    };
    s.process = zeit("process");
    s.backup = zeit("backup");
    s.monatspaket = zeit("monatspaket");
    s.monatspaket_gescheitert = paket_gescheitert;
  } catch (const std::exception& e) {
    log()->debug("Seed der letzten Läufe übersprungen: {}", e.what());
    // Seeds read before the failure are dropped too, so the caller gets either the whole history
    // or none of it.
    return Seeds{};
  }
  return s;
}

std::int64_t wartende_belege(const config::Settings& settings) {
  try {
    // Before the database file exists nothing can be waiting, and no connection is attempted.
    if (!fs::exists(settings.db_path())) return 0;
    auto conn = db::connect(settings.db_path());
    return conn.scalar("SELECT COUNT(*) FROM documents WHERE status = 'PENDING'").as_int();
  } catch (const std::exception&) {
    return 0;
  }
}

// The returned function answers true as soon as the thread is launched, not when the run has
// ended; a failure of the run itself appears only in the log.
std::function<bool(const std::string&)> lauf_starter(const fs::path& datenordner) {
  return [datenordner](const std::string& grund) -> bool {
    if (laufsperre::pausiert() || beenden::angefordert() || einrichtung_laeuft()) return false;
    auto token = sperre_fuer_faden();
    if (!token) return false;
    try {
      // The thread is detached and outlives this call, so folder, reason and token are captured by
      // value.
      std::thread([datenordner, grund, t = *token] {
        pthread_setname_np(pthread_self(), "fendrel-lauf");
        try {
          auto settings = config::load_settings(datenordner);
          settings.data_dir = datenordner;
          // The last argument tells the run that the lock is already held for it, so that it takes
          // the lock over instead of asking for it a second time.
          run_process_job(settings, grund, {}, false, true);
        } catch (const std::exception& e) {
          log()->error("Lauf ({}) gescheitert: {}", grund, e.what());
        }
        // Reached after a normal end and after a caught exception alike, so a run that failed
        // before taking over, for instance while loading the settings, does not leave the lock
        // held.
        sperre_zurueck(t);
      }).detach();
    } catch (const std::exception&) {
      // If the system refuses a new thread, no run exists that could return the lock, so the
      // starter does it.
      sperre_zurueck(*token);
      return false;
    }
    return true;
  };
}

// ---------------------------------------------------------------------------------------

struct Planer::Kern : std::enable_shared_from_this<Planer::Kern> {
  fs::path datenordner;
  Jobs jobs;
  Uhr uhr;

  // the stop event
  mutable std::mutex m;
  std::condition_variable cv;
  bool halt = false;
  // Guarded by `m` like `halt`. `starten` sets it, the loop thread clears it as its last act, and
  // `stoppen` waits on `cv` for that change.
  bool laeuft = false;
  std::thread faden;

  // loop state, touched by the loop only
  bool geseedet = false;
  // An absent time means "never ran". These three are seeded from the job history, so a restart
  // does not repeat a backup already made today.
  std::optional<Wandzeit> letzter_lauf, letzte_sicherung, letztes_paket;
  bool paket_gescheitert = false;  // the last monthly job failed: it is tried again the next day
  // These are not seeded: after a restart their first check finds no last time, so the payment
  // check runs again if its time today has passed.
  std::optional<Wandzeit> letzter_nachlauf, letzter_verbund, letztes_update, letzte_zahlung;
  // since when a due daily job has been put off for want of a quiet moment
  std::optional<Wandzeit> aufschub_sicherung, aufschub_paket, aufschub_zahlung;
  // The switch state last entered in the activity log; absent until it has been read or written
  // once.
  std::optional<bool> automatik_an;
  std::optional<Wandzeit> automatik_uebersprungen;
  std::set<std::string> einmal_gemeldet;  // unavailable frequent jobs, one row per loop
  std::future<void> update_task;
  mutable std::mutex wache_m;  // the watcher is built and dropped by the loop, read by others
  std::unique_ptr<ordnerwache::Ordnerwache> wache;

  bool angehalten() const {
    // Takes `m`, which is not recursive, so it must not be called by code that already holds it.
    if (beenden::angefordert()) return true;
    std::lock_guard<std::mutex> g(m);
    return halt;
  }

  Wandzeit jetzt() const { return uhr ? uhr() : jetzt_lokal(); }

  // Every job passes here: skipped once the loop or the program stops.
  template <class F>
  bool job(F&& f) {
    // The answer tells whether `f` ran. An exception from `f` is not caught here; it reaches
    // `takt` and drops the rest of that tick.
    if (angehalten()) return false;
    f();
    return true;
  }

  // A due daily job commits many times over a whole stock, and each commit
  // makes every page answer the web frame keeps stale: it waits for a quiet
  // moment and is put off to the next tick while requests keep coming, but
  // never longer than AUFSCHUB_MINUTEN after it came due.
  bool ruhe_fuer(std::optional<Wandzeit>& seit, Wandzeit now, const char* kind) {
    if (!seit || now < *seit) seit = now;  // a clock set back starts the put-off again
    // The time limit is checked first. If a backup comes due at 02:00:00 and the program stays
    // busy, the ticks up to 02:04:30 put it off and the one at 02:05:00 runs it without asking
    // `ruhig`. The callback lets a waiting `ruhig` give up on a stop.
    if (now - *seit < minutes(AUFSCHUB_MINUTEN) && jobs.ruhig && !jobs.ruhig([this] { return angehalten(); })) {
      log()->debug("{} aufgeschoben: das Programm beantwortet gerade Anfragen", kind);
      return false;
    }
    // Cleared so that the next due day begins a new put-off of full length.
    seit.reset();
    return true;
  }

  // The row of a job whose subsystem this build does not have. The update
  // check and the payment check keep no job history, and a pull without a
  // paired device leaves no trace: a row there would show up in the
  // overview as the last run of something that never ran.
  void nicht_verfuegbar(const config::Settings& settings, const std::string& kind, const std::string& trigger,
                        bool einmal) {
    if (einmal && !einmal_gemeldet.insert(kind).second) return;
    auto text = nicht_verfuegbar_text(kind);
    if (kind == "update" || kind == "zahlungen" || kind == "verbund") {
      log()->debug("{}: {}", kind, text);
      return;
    }
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    auto id = db::job_start(conn, kind, trigger);
    // The mark in the summary is what `paket_wiederholen` looks for when this row is read back as
    // a seed.
    db::job_finish(conn, id, "ERROR", Json{{"error", text}, {"nicht_verfuegbar", true}});
    log()->info("{}: {}", kind, text);
  }

  void wache_bauen() {
    std::lock_guard<std::mutex> g(wache_m);
    if (wache) return;
    // The state owns the watcher, so a shared pointer in the callback would form a cycle and
    // neither would ever be freed.
    std::weak_ptr<Kern> schwach = weak_from_this();
    wache = std::make_unique<ordnerwache::Ordnerwache>([schwach]() -> bool {
      auto k = schwach.lock();
      if (!k || k->angehalten()) return true;
      // Loaded anew at each call, because the callback lives far longer than the tick that built
      // it and the settings may have changed since.
      auto settings = config::load_settings(k->datenordner);
      settings.data_dir = k->datenordner;
      return laufsteuerung::kontrolle(settings, "ordner").has_value();
    });
  }

  void automatik_vermerken(const config::Settings& settings, Wandzeit now) {
    const bool an = settings.scheduler.enabled();
    // On the first tick the state comes from the activity log, so a restart with an unchanged
    // switch writes no second entry.
    if (!automatik_an) {
      auto e = aktivitaet::letzter(settings, {"automatik_an", "automatik_aus"});
      if (e && e->contains("art")) automatik_an = (*e)["art"] == "automatik_an";
    }
    if (!automatik_an || *automatik_an != an) {
      if (an)
        aktivitaet::eintragen(settings, "automatik_an", Json{{"minuten", settings.scheduler.process_interval_minutes()}});
      else
        aktivitaet::eintragen(settings, "automatik_aus");
      automatik_an = an;
      // The interval for skipped runs counts from the switch: turned off at 10:00 with 15 minutes
      // set, the first such entry can come at 10:15.
      automatik_uebersprungen = now;
      return;
    }
    if (an || !should_run_process(now, automatik_uebersprungen, settings.scheduler.process_interval_minutes())) return;
    // Noted before looking, so the interval starts again even when nothing is found and the
    // folders are not searched at every tick.
    automatik_uebersprungen = now;
    auto wartend = wartende_belege(settings);
    if (wartend > 0) {
      aktivitaet::eintragen(settings, "automatik_uebersprungen", Json{{"wartend", wartend}});
      return;
    }
    bool neu = false;
    try {
      // Without a database file the search for new files is still made, with a null connection.
      std::optional<db::Connection> conn;
      if (fs::exists(settings.db_path())) conn.emplace(db::connect(settings.db_path()));
      neu = laufsteuerung::neue_datei(settings, conn ? &*conn : nullptr).has_value();
    } catch (const std::exception&) {
      neu = false;
    }
    if (neu) aktivitaet::eintragen(settings, "automatik_uebersprungen", Json{{"wartend", 0}, {"neue_dateien", true}});
  }

  void update_starten(const config::Settings& settings, Wandzeit now, bool konfiguriert) {
    if (!konfiguriert || beenden::angefordert()) return;
    if (!should_run_process(now, letztes_update, UPDATE_MINUTEN)) return;
    // A wait of zero only asks whether the previous check has finished. Replacing the future of an
    // unfinished std::async task would block the loop until that task ended.
    if (update_task.valid() && update_task.wait_for(seconds(0)) != std::future_status::ready) return;
    letztes_update = now;
    if (!jobs.update) {
      job([&] { nicht_verfuegbar(settings, "update", "scheduler", true); });
      return;
    }
    auto self = shared_from_this();
    auto sprache = i18n::aktuell();
    // The task may outlast this tick, so it holds its own copy of the settings and a reference to
    // the state, and sets the tick's language again for itself.
    update_task = std::async(std::launch::async, [self, settings, sprache] {
      i18n::SpracheGuard g(sprache);
      if (self->angehalten()) return;
      try {
        self->jobs.update(self->datenordner, settings);
      } catch (const std::exception& e) {
        log()->debug("Update-Lauf übersprungen: {}", e.what());
      }
    });
  }

  void seeden() {
    auto s = letzte_laeufe(datenordner);
    letzter_lauf = s.process;
    letzte_sicherung = s.backup;
    letztes_paket = s.monatspaket;
    paket_gescheitert = s.monatspaket_gescheitert;
    geseedet = true;
  }

  // One pass over all jobs. Each last time is set before its job starts, so a job that throws
  // waits for its next due time instead of failing again every 30 seconds. An exception ends this
  // tick only; the loop goes on.
  void takt() {
    if (!geseedet) seeden();
    try {
      const bool konfiguriert = config::config_exists(datenordner);
      auto settings = config::load_settings(datenordner);
      settings.data_dir = datenordner;
      i18n::SpracheGuard sprache(settings.oberflaeche.sprache());
      // Read once, so that every rule in the tick judges the same moment, even after a run that
      // took an hour.
      const Wandzeit now = jetzt();
      // `darf` alone admits the pull from paired devices and the monthly package; processing,
      // mail, backup and control scan also need the scheduler switched on. The payment check
      // further down depends on neither.
      const bool darf = konfiguriert && zustimmung::noch_erteilt(settings);
      const bool aktiv = settings.scheduler.enabled() && darf;
      if (konfiguriert) automatik_vermerken(settings, now);
      wache_bauen();
      // An empty list takes all folders out of the watch while the automatic operation is off. No
      // lock is needed to read `wache` here, since only the loop replaces it.
      wache->abgleichen(aktiv ? settings.paths.inbox() : std::vector<std::string>{});
      if (aktiv) {
        const auto wartend = wartende_belege(settings);
        auto art = verarbeitung_faellig(now, letzter_lauf, settings.scheduler.process_interval_minutes(),
                                        letzter_nachlauf, wartend);
        auto verarbeiten = [&](const std::string& trigger) {
          job([&] { jobs.process ? jobs.process(settings, trigger) : run_process_job(settings, trigger); });
        };
        if (art == "scheduler") {
          letzter_lauf = now;
          // A scheduled run restarts the follow-up clock too; otherwise documents still waiting
          // could bring a follow-up run on the very next tick.
          letzter_nachlauf = now;
          if (settings.mail.enabled())
            job([&] {
              if (jobs.mail) jobs.mail(settings, "scheduler");
              else nicht_verfuegbar(settings, "mail", "scheduler", true);
            });
          // Asked before the run, which keeps this thread busy until it ends. The call further
          // down then finds `letztes_update` equal to `now` and returns.
          update_starten(settings, now, konfiguriert);
          verarbeiten("scheduler");
        } else if (art == "nachlauf") {
          letzter_nachlauf = now;
          verarbeiten("nachlauf");
        }
        // The order matters: `ruhe_fuer` starts the put-off clock, so it may be asked only once
        // the backup is really due.
        if (should_run_backup(now, letzte_sicherung, settings.scheduler.backup_time()) &&
            ruhe_fuer(aufschub_sicherung, now, "backup")) {
          letzte_sicherung = now;
          job([&] {
            if (jobs.backup) jobs.backup(settings, "scheduler");
            else nicht_verfuegbar(settings, "backup", "scheduler", false);
          });
        }
        laufsteuerung::einstellungen_pruefen();
        if (laufsteuerung::kontrolle_faellig()) job([&] { laufsteuerung::kontrolle(settings, "takt"); });
      }
      if (darf && should_run_process(now, letzter_verbund, VERBUND_MINUTEN)) {
        letzter_verbund = now;
        job([&] {
          if (jobs.verbund) jobs.verbund(settings);
          else nicht_verfuegbar(settings, "verbund", "scheduler", true);
        });
      }
      update_starten(settings, now, konfiguriert);
      // Either the monthly moment has come or a failed package gets its daily retry. With day 5
      // and a failure on the 5th, the monthly rule is satisfied for March, and only
      // `paket_gescheitert` brings the job back on the 6th.
      if (darf && settings.email.automatisch() &&
          (should_run_monatsversand(now, letztes_paket, settings.email.tag(), settings.email.uhrzeit()) ||
           (paket_gescheitert && monatsversand_wiederholen(now, letztes_paket, settings.email.uhrzeit()))) &&
          ruhe_fuer(aufschub_paket, now, "monatspaket")) {
        letztes_paket = now;
        job([&] {
          // The job's own answer decides about further tries: a sent package clears the flag and
          // ends the daily repeats.
          if (jobs.monatspaket) paket_gescheitert = paket_wiederholen(jobs.monatspaket(settings, "scheduler"));
          else nicht_verfuegbar(settings, "monatspaket", "scheduler", false);
        });
      }
      if (should_run_backup(now, letzte_zahlung, settings.zahlungen.meldung_uhrzeit()) &&
          ruhe_fuer(aufschub_zahlung, now, "zahlungen")) {
        letzte_zahlung = now;
        job([&] {
          if (jobs.zahlungen) jobs.zahlungen(settings, "scheduler");
          else if (konfiguriert) nicht_verfuegbar(settings, "zahlungen", "scheduler", false);
        });
      }
    } catch (const std::exception& e) {
      log()->error("scheduler tick failed: {}", e.what());
    }
  }

  void schleife(const std::function<bool(milliseconds)>& warten) {
    seeden();
    log()->info("scheduler started");
    try {
      while (!angehalten()) {
        takt();
        // A stop during a long job ends the loop here without another wait.
        if (angehalten()) break;
        if (warten) {
          if (warten(seconds(TICK_SECONDS))) break;
        } else {
          std::unique_lock<std::mutex> g(m);
          // The result is that of the condition: true ends the loop, false after the full wait
          // leads to the next tick. `halt` is read directly because the wait holds `m` and
          // `angehalten` would lock it again.
          if (cv.wait_for(g, seconds(TICK_SECONDS), [&] { return halt || beenden::angefordert(); })) break;
        }
      }
    } catch (...) {
      // The watcher must be stopped on this path too before the exception goes on to the caller.
      ende();
      throw;
    }
    ende();
  }

  void ende() {
    std::unique_ptr<ordnerwache::Ordnerwache> alt;
    {
      std::lock_guard<std::mutex> g(wache_m);
      // Taken out under the lock but stopped outside it, so that `beobachtet` on another thread
      // need not wait for the stop.
      alt = std::move(wache);
    }
    if (alt) alt->stoppen();
    // A running update check gets five seconds to finish before the loop reports its end.
    if (update_task.valid()) update_task.wait_for(seconds(5));
    log()->info("scheduler stopped");
  }
};

Planer::Planer(fs::path datenordner, Jobs jobs, Uhr uhr) : kern_(std::make_shared<Kern>()) {
  kern_->datenordner = std::move(datenordner);
  kern_->jobs = std::move(jobs);
  kern_->uhr = std::move(uhr);
}

Planer::~Planer() {
  stoppen();
  // A loop that still runs stops the watcher itself in `ende`. This branch covers a watcher built
  // by single calls of `takt`, where no loop ever ended.
  if (!laeuft()) {
    std::lock_guard<std::mutex> g(kern_->wache_m);
    if (kern_->wache) kern_->wache->stoppen();
  }
}

void Planer::starten() {
  std::lock_guard<std::mutex> g(kern_->m);
  if (kern_->laeuft) return;
  // Cleared so that a scheduler once stopped can be started again.
  kern_->halt = false;
  kern_->laeuft = true;
  // The thread keeps its own reference, so the state outlives the Planer if `stoppen` has to let
  // the thread go.
  auto k = kern_;
  kern_->faden = std::thread([k] {
    pthread_setname_np(pthread_self(), "fendrel-planer");
    try {
      k->schleife({});
    } catch (const std::exception& e) {
      log()->error("scheduler beendet: {}", e.what());
    }
    std::lock_guard<std::mutex> g(k->m);
    k->laeuft = false;
    k->cv.notify_all();
  });
}

void Planer::stoppen(milliseconds warten) {
  std::unique_lock<std::mutex> g(kern_->m);
  // Set even when no thread was started, which also ends a `schleife` running on a caller's
  // thread.
  kern_->halt = true;
  kern_->cv.notify_all();
  if (!kern_->faden.joinable()) return;
  // The wait releases `m`, which the loop thread needs in order to clear `laeuft`.
  bool fertig = kern_->cv.wait_for(g, warten, [&] { return !kern_->laeuft; });
  // Moved out under the lock, so a second call, such as the one from the destructor, finds nothing
  // left to join.
  auto faden = std::move(kern_->faden);
  g.unlock();
  // A job still running keeps the loop's state alive through its own reference.
  if (fertig) faden.join();
  else {
    log()->warn("scheduler endet nicht rechtzeitig, der laufende Job endet für sich");
    faden.detach();
  }
}

bool Planer::laeuft() const {
  std::lock_guard<std::mutex> g(kern_->m);
  return kern_->laeuft;
}

// Runs without the bookkeeping of `starten`: `laeuft` stays false, and a `halt` set earlier is not
// cleared, so the loop then ends before its first tick.
void Planer::schleife(const std::function<bool(milliseconds)>& warten) { kern_->schleife(warten); }

void Planer::seeden() { kern_->seeden(); }

void Planer::takt() { kern_->takt(); }

std::vector<std::string> Planer::beobachtet() const {
  std::lock_guard<std::mutex> g(kern_->wache_m);
  // Before the first tick and after the loop's end there is no watcher, and the list is empty.
  return kern_->wache ? kern_->wache->beobachtet() : std::vector<std::string>{};
}

}  // namespace fendrel::scheduler
