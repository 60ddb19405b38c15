// `fendrel report` as the real program: all standard reports, one period, the
// JSON form, and a period that is none.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::test::cli {
namespace {

TEST(CliReport, WritesTheStandardReportsOrOnePeriod) {
  Umgebung umgebung;
  const auto dd = umgebung.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    test::Finanzdaten(conn).beleg("INCOMING_INVOICE", "2026-02-03", 11900, 1900);
    conn.commit();
  }
  const auto ordner = config::load_settings(dd).reports_dir();
  auto r = fendrel_cli({"--data-dir", dd.string(), "report"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "5 Berichte geschrieben nach " + ordner.string() + "\n");
  EXPECT_NE(util::read_file(ordner / "eingangsrechnungen.md").find("| 03.02.2026 |"), std::string::npos);

  r = fendrel_cli({"--data-dir", dd.string(), "report", "--quarter", "2026-Q1"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Bericht geschrieben: " + (ordner / "2026-Q1.md").string() + "\n");
  EXPECT_NE(util::read_file(ordner / "2026-Q1.md").find("# Finanzübersicht 2026-Q1 [EUR]"), std::string::npos);

  r = fendrel_cli({"--data-dir", dd.string(), "--json", "report", "--month", "2026-02"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(util::Json::parse(r.stdout_text)["datei"], (ordner / "2026-02.md").string());

  r = fendrel_cli({"--data-dir", dd.string(), "report", "--year", "../x"});
  EXPECT_NE(r.returncode, 0);
  EXPECT_FALSE(fs::exists(ordner.parent_path() / "x.md"));
}

}  // namespace
}  // namespace fendrel::test::cli
