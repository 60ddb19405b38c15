// The scheduled backup as the serving process runs it: at its time, through
// the scheduler loop, one DONE row naming the new backup folder; and the
// daily payment job: rest care, the daily check, then the report.
#include "fendrel/web/hintergrund.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/finanzdaten.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Hintergrund, ScheduledBackupWritesItsRowAtItsTime) {
  laufsteuerung::zuruecksetzen();
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir / "daten";
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.scheduler.set_backup_time("3:0");
  s.ensure_dirs();
  config::save_settings(s);
  auto jobs = hintergrundjobs();
  jobs.process = [](const config::Settings&, const std::string&) { return util::Json::object(); };
  scheduler::Wandzeit jetzt = sys_days(2026y / March / 10) + hours(2) + minutes(59);
  scheduler::Planer planer(s.data_dir, jobs, [&] { return jetzt; });
  auto backups = [&] {
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    return c.query("SELECT status, summary FROM jobs WHERE kind = 'backup'");
  };
  planer.takt();
  EXPECT_TRUE(backups().empty());
  jetzt += minutes(1);
  planer.takt();
  auto rows = backups();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"].as_text(), "DONE");
  auto ziel = util::Json::parse(rows[0]["summary"].as_text())["target"].get<std::string>();
  EXPECT_TRUE(fs::is_directory(ziel)) << ziel;
  jetzt += minutes(30);
  planer.takt();
  EXPECT_EQ(backups().size(), 1u);  // once a day
  laufsteuerung::zuruecksetzen();
}

TEST(Hintergrund, DailyPaymentJobCaresForRestChecksAndReports) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir / "daten";
  s.ensure_dirs();
  s.zahlungen.set_stichtag("2025-01-01");
  s.zahlungen.set_meldung_desktop(false);
  config::save_settings(s);
  {
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", "2024-05-02", 11900);  // before the cut-off day: rests
    const auto schuld = f.beleg("INCOMING_INVOICE", c.scalar("SELECT date('now', '-60 days')").as_text(), 5000);
    c.execute("UPDATE extractions SET payment_due_date = date('now', '-45 days') WHERE document_id = ?", {schuld});
    f.auszug(f.konto("DE89370400440532013000"), c.scalar("SELECT date('now', '-90 days')").as_text(),
             c.scalar("SELECT date('now')").as_text());
    c.commit();
  }
  auto r = run_zahlungen_job(s, "scheduler");
  EXPECT_EQ(r["ruhe"]["schlafen"], 1);
  EXPECT_EQ(r["taeglich"]["faellig_eingang"], 1);
  EXPECT_EQ(r["tagesmeldung"]["ereignisse"], 1);
  auto c = db::connect(s.db_path());
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM ereignisse WHERE gemeldet IS NULL").as_int(), 0);
  r = run_zahlungen_job(s, "scheduler");
  EXPECT_EQ(r["ruhe"]["schlafen"], 0);
  EXPECT_EQ(r["taeglich"]["faellig_eingang"], 0);
  EXPECT_EQ(r["tagesmeldung"]["ereignisse"], 0);
}

}  // namespace
}  // namespace fendrel::web
