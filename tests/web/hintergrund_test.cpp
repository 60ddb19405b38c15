// The scheduled backup as the serving process runs it: at its time, through
// the scheduler loop, one DONE row naming the new backup folder.
#include "fendrel/web/hintergrund.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "fendrel/run/laufsteuerung.hpp"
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
    db::migrate(c);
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

}  // namespace
}  // namespace fendrel::web
