// The scheduler loop: due rules, seeding from the job history, and ticks at
// chosen times on a fake clock with the job rows they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace fendrel::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using util::Json;

Wandzeit um(year_month_day tag, int h, int m = 0) { return sys_days(tag) + hours(h) + minutes(m); }
constexpr year_month_day TAG = 2026y / March / 10;

TEST(Faelligkeit, DueRules) {
  const auto now = um(TAG, 10, 0);
  struct Fall {
    const char* was;
    bool ist, soll;
  };
  const Fall faelle[] = {
      // every so many minutes
      {"interval 0 never", should_run_process(now, std::nullopt, 0), false},
      {"no last run", should_run_process(now, std::nullopt, 30), true},
      {"29 minutes later", should_run_process(now, now - minutes(29), 30), false},
      {"30 minutes later", should_run_process(now, now - minutes(30), 30), true},
      // daily clock time
      {"7:5 reads as 07:05, due at 07:05", should_run_backup(um(TAG, 7, 5), std::nullopt, "7:5"), true},
      {"7:5 not due at 07:04", should_run_backup(um(TAG, 7, 4), std::nullopt, "7:5"), false},
      {"25:00 never", should_run_backup(now, std::nullopt, "25:00"), false},
      {"7:60 never", should_run_backup(now, std::nullopt, "7:60"), false},
      {"empty never", should_run_backup(now, std::nullopt, ""), false},
      {"no colon never", should_run_backup(now, std::nullopt, "0300"), false},
      {"ran after today's moment", should_run_backup(now, um(TAG, 3, 1), "03:00"), false},
      {"ran yesterday", should_run_backup(now, um(TAG, 3, 0) - days(1), "03:00"), true},
      // monthly
      {"day 31 in April fires on the 30th",
       should_run_monatsversand(um(2026y / April / 30, 7), std::nullopt, 31, "07:00"), true},
      {"day 31 in April not on the 29th",
       should_run_monatsversand(um(2026y / April / 29, 23, 59), std::nullopt, 31, "07:00"), false},
      {"day 31 in February 2028 fires on the 29th",
       should_run_monatsversand(um(2028y / February / 29, 8), std::nullopt, 31, "07:00"), true},
      {"sent after the due moment", should_run_monatsversand(um(TAG, 9), um(2026y / March / 1, 7, 30), 1, "07:00"),
       false},
      {"unreadable time never", should_run_monatsversand(um(TAG, 9), std::nullopt, 1, "x"), false},
  };
  for (const auto& f : faelle) EXPECT_EQ(f.ist, f.soll) << f.was;

  // A scheduled run first; a follow-up only while documents wait, every 2 minutes.
  EXPECT_EQ(verarbeitung_faellig(now, std::nullopt, 30, std::nullopt, 0), "scheduler");
  EXPECT_EQ(verarbeitung_faellig(now, now - minutes(5), 30, now - minutes(2), 3), "nachlauf");
  EXPECT_EQ(verarbeitung_faellig(now, now - minutes(5), 30, now - minutes(1), 3), std::nullopt);
  EXPECT_EQ(verarbeitung_faellig(now, now - minutes(5), 30, std::nullopt, 0), std::nullopt);
}

class ZeitzoneBerlin {
 public:
  ZeitzoneBerlin() {
    if (const char* tz = std::getenv("TZ")) alt_ = tz;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~ZeitzoneBerlin() {
    if (alt_) ::setenv("TZ", alt_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> alt_;
};

class TaktTest : public ::testing::Test {
 protected:
  void SetUp() override {
    beenden::anfordern(false);
    laufsperre::pausieren(false);
    laufsteuerung::zuruecksetzen();
    for (auto& m : test::FakeOllama::standard_models()) server.add_model(m);
    server.start();
    settings.data_dir = dir / "daten";
    fs::create_directories(settings.data_dir);
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.llm.set_base_url(server.base_url());
    settings.scheduler.set_backup_time("03:00");
    settings.zahlungen.set_meldung_uhrzeit("08:00");
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    settings.paths.set_inbox({quelle.string()});
  }
  void TearDown() override {
    laufsteuerung::zuruecksetzen();
    laufsperre::pausieren(false);
  }
  void speichern() { config::save_settings(settings); }

  // kind/trigger/status of every job row, oldest first.
  std::vector<std::string> zeilen() {
    auto c = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(c);
    std::vector<std::string> r;
    for (const auto& z : c.query("SELECT kind, \"trigger\", status FROM jobs ORDER BY id"))
      r.push_back(z[0].as_text() + "/" + z[1].as_text() + "/" + z[2].as_text());
    return r;
  }

  test::TempDir dir;
  test::FakeOllama server;
  config::Settings settings;
  fs::path quelle;
  Wandzeit jetzt = um(TAG, 2, 45);
};

TEST_F(TaktTest, EachJobWritesItsRowAtItsTick) {
  speichern();
  Planer planer(settings.data_dir, {}, [this] { return jetzt; });
  auto takt_um = [&](int h, int m) {
    jetzt = um(TAG, h, m);
    planer.takt();
    return zeilen();
  };
  // First tick without earlier jobs: a scheduled run at once; the watcher
  // watches the source folder. The update check and a pull without a paired
  // device leave no row.
  EXPECT_EQ(takt_um(2, 45), (std::vector<std::string>{"process/scheduler/DONE"}));
  EXPECT_EQ(planer.beobachtet(), std::vector<std::string>{quelle.string()});
  EXPECT_TRUE(fs::exists(settings.data_dir / "einstellungsstand.json"));
  // Nothing is due ten minutes later.
  EXPECT_EQ(takt_um(2, 50).size(), 1u);
  // The backup slot at its time: its row says it is not in this build.
  auto r = takt_um(3, 0);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], "backup/scheduler/ERROR");
  {
    auto c = db::connect(settings.db_path());
    auto s = Json::parse(c.scalar("SELECT summary FROM jobs WHERE kind = 'backup'").as_text());
    EXPECT_EQ(s["error"], nicht_verfuegbar_text("backup"));
  }
  // The next scheduled run 30 minutes after the first; the backup is not repeated.
  r = takt_um(3, 15);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], "process/scheduler/DONE");
  // The daily payment check at 08:00 keeps no job history, built or not.
  r = takt_um(8, 0);
  EXPECT_EQ(r, (std::vector<std::string>{"process/scheduler/DONE", "backup/scheduler/ERROR",
                                         "process/scheduler/DONE", "process/scheduler/DONE"}));
}

TEST_F(TaktTest, ControlScanAtTheFirstTickTriggersARunForARestingFile) {
  speichern();
  {
    std::ofstream(quelle / "rechnung.pdf") << "%PDF-1.4\n";
  }
  quellumfang::OhneRuhezeit ruhe;  // the file counts as resting at once
  std::vector<std::string> starts;
  laufsteuerung::einrichten(settings.data_dir, [&](const std::string& grund) {
    starts.push_back(grund);
    return true;
  });
  std::vector<std::string> laeufe;
  Jobs jobs;
  jobs.process = [&](const config::Settings&, const std::string& trigger) {
    laeufe.push_back(trigger);
    return Json::object();
  };
  Planer planer(settings.data_dir, jobs, [this] { return jetzt; });
  planer.takt();
  EXPECT_EQ(laeufe, std::vector<std::string>{"scheduler"});
  EXPECT_EQ(starts, std::vector<std::string>{"neue Datei"});
  // The next tick half a minute later: the control interval (60 s at least) has not passed.
  jetzt += seconds(TICK_SECONDS);
  planer.takt();
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_EQ(laeufe.size(), 1u);
}

TEST_F(TaktTest, WithoutConsentOnlyTheUpdateAndPaymentChecksRun) {
  settings.datenschutz.set_zustimmung("");
  speichern();
  std::vector<std::string> laeufe;
  Jobs jobs;
  jobs.process = [&](const config::Settings&, const std::string& t) {
    laeufe.push_back(t);
    return Json::object();
  };
  std::vector<std::string> pruefungen;
  jobs.zahlungen = [&](const config::Settings&, const std::string& t) {
    pruefungen.push_back(t);
    return Json::object();
  };
  Planer planer(settings.data_dir, jobs, [this] { return jetzt; });
  for (int h : {2, 3, 8}) {
    jetzt = um(TAG, h, 0);
    planer.takt();
  }
  EXPECT_TRUE(laeufe.empty());
  EXPECT_TRUE(planer.beobachtet().empty());
  EXPECT_EQ(pruefungen, std::vector<std::string>{"scheduler"});  // the payment check at 08:00
  // Neither the update check nor the payment check keeps a job history.
  EXPECT_TRUE(zeilen().empty());
}

TEST_F(TaktTest, SeedTimesFromTheJobHistoryAreUtc) {
  ZeitzoneBerlin berlin;
  speichern();
  {
    auto c = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(c);
    // 02:00 UTC is 03:00 in Berlin in March: the backup of today is done.
    c.execute("INSERT INTO jobs(kind, \"trigger\", started_at, finished_at, status) "
              "VALUES ('backup', 'scheduler', '2026-03-10 01:59:00', '2026-03-10 02:00:30', 'DONE')");
    c.execute("INSERT INTO jobs(kind, \"trigger\", started_at, status) "
              "VALUES ('process', 'scheduler', '2026-03-10 08:50:00', 'RUNNING')");
    c.commit();
  }
  auto s = letzte_laeufe(settings.data_dir);
  ASSERT_TRUE(s.backup && s.process);
  EXPECT_EQ(*s.backup, um(TAG, 3, 0) + seconds(30));
  EXPECT_EQ(*s.process, um(TAG, 9, 50));  // a run that never finished counts from its start
  EXPECT_FALSE(s.monatspaket);

  Jobs jobs;
  int laeufe = 0;
  jobs.process = [&](const config::Settings&, const std::string&) {
    ++laeufe;
    return Json::object();
  };
  jetzt = um(TAG, 10, 0);
  Planer planer(settings.data_dir, jobs, [this] { return jetzt; });
  planer.takt();
  EXPECT_EQ(laeufe, 0);  // 10 minutes after the seeded run
  for (const auto& z : zeilen()) EXPECT_NE(z, "backup/scheduler/ERROR");
  // Without config.toml nothing is seeded.
  EXPECT_FALSE(letzte_laeufe(dir / "leer").process);
}

TEST_F(TaktTest, StartAndStopEndTheLoopAndTheWatcher) {
  speichern();
  Jobs jobs;
  jobs.process = [](const config::Settings&, const std::string&) { return Json::object(); };
  Planer planer(settings.data_dir, jobs);
  planer.starten();
  for (int i = 0; i < 200 && planer.beobachtet().empty(); ++i) std::this_thread::sleep_for(milliseconds(50));
  EXPECT_TRUE(planer.laeuft());
  planer.stoppen(seconds(30));
  EXPECT_FALSE(planer.laeuft());
  EXPECT_TRUE(planer.beobachtet().empty());
}

// The daily jobs wait while the program answers requests, tick after tick,
// and run at the first quiet tick, or regardless once they have waited the
// longest put-off; the processing run never waits. Each job is asked for
// quiet on its own, and a tick that finds no quiet leaves it due.
TEST_F(TaktTest, DailyJobsWaitForAQuietMomentButNotForever) {
  settings.scheduler.set_backup_time("03:00");
  settings.zahlungen.set_meldung_uhrzeit("03:00");
  settings.email.set_automatisch(true);
  settings.email.set_tag(1);
  settings.email.set_uhrzeit("03:00");
  speichern();
  struct Fall {
    const char* was;
    std::vector<bool> ruhig;       // the answer at each tick, one minute apart
    std::size_t laeuft_bei_takt;   // the tick the daily jobs run at (0-based)
  };
  const std::vector<Fall> faelle = {
      {"quiet at once", {true}, 0},
      {"quiet at the third tick", {false, false, true}, 2},
      {"never quiet: the longest put-off", std::vector<bool>(AUFSCHUB_MINUTEN + 2, false), AUFSCHUB_MINUTEN},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.was);
    std::vector<std::string> laeufe, taeglich;
    std::size_t takt = 0, gefragt = 0;
    Jobs jobs;
    jobs.process = [&](const config::Settings&, const std::string& t) {
      laeufe.push_back(t);
      return Json::object();
    };
    auto taeglicher = [&](const char* name) {
      return [&, name](const config::Settings&, const std::string&) {
        taeglich.push_back(std::string(name) + "@" + std::to_string(takt));
        return Json::object();
      };
    };
    jobs.backup = taeglicher("backup");
    jobs.zahlungen = taeglicher("zahlungen");
    jobs.monatspaket = taeglicher("monatspaket");
    jobs.ruhig = [&](const std::function<bool()>& abbrechen) {
      EXPECT_FALSE(abbrechen());
      ++gefragt;
      return f.ruhig.at(takt);
    };
    Planer planer(settings.data_dir, jobs, [this] { return jetzt; });
    for (takt = 0; takt < f.ruhig.size(); ++takt) {
      jetzt = um(TAG, 3, 0) + minutes(takt);
      planer.takt();
    }
    const auto bei = std::to_string(f.laeuft_bei_takt);
    EXPECT_EQ(taeglich, (std::vector<std::string>{"backup@" + bei, "monatspaket@" + bei, "zahlungen@" + bei}));
    EXPECT_EQ(laeufe, std::vector<std::string>{"scheduler"});  // at the first tick, quiet or not
    // asked once per job and tick until they ran, never after
    const std::size_t nicht_ruhig = std::count(f.ruhig.begin(), f.ruhig.begin() + f.laeuft_bei_takt, false);
    EXPECT_EQ(gefragt, 3 * nicht_ruhig + (f.ruhig.at(f.laeuft_bei_takt) ? 3 : 0));
  }
}

}  // namespace
}  // namespace fendrel::scheduler
