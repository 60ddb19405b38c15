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

// The steps build on one data folder filled once below, and each call to the program is checked
// for its exit status before its output or files are read.
TEST(CliReport, WritesTheStandardReportsOrOnePeriod) {
  Umgebung umgebung;
  const auto dd = umgebung.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  {
    // The inner block ends the connection's life before the program, a process of its own, opens
    // the same database.
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    test::Finanzdaten f(conn);
    // Amounts are whole cents: 119,00 in total, of which 19,00 is tax.
    const auto beleg = f.beleg("INCOMING_INVOICE", "2026-02-03", 11900, 1900);
    // paid by bank, and a customer's payment: 500,00 in, 119,00 out
    const auto k = f.konto("DE02120300000000202051");
    // The sign gives the direction: negative is money paid out, positive is money received.
    f.buchung(k, "2026-02-05", -11900, beleg);
    f.buchung(k, "2026-03-01", 50000, f.beleg("OUTGOING_INVOICE", "2026-02-20", 50000, 0, "Kunde"));
    // Another process sees only committed rows, so without this the reports would lack the data.
    conn.commit();
  }
  const auto ordner = config::load_settings(dd).reports_dir();
  auto r = fendrel_cli({"--data-dir", dd.string(), "report"});
  ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "5 Berichte geschrieben nach " + ordner.string() + "\n");
  // The stored date 2026-02-03 has to appear in German form, as a cell of the table.
  EXPECT_NE(util::read_file(ordner / "eingangsrechnungen.md").find("| 03.02.2026 |"), std::string::npos);

  r = fendrel_cli({"--data-dir", dd.string(), "report", "--quarter", "2026-Q1"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "Bericht geschrieben: " + (ordner / "2026-Q1.md").string() + "\n");
  EXPECT_NE(util::read_file(ordner / "2026-Q1.md").find("# Finanzübersicht 2026-Q1 [EUR]"), std::string::npos);

  r = fendrel_cli({"--data-dir", dd.string(), "--json", "report", "--month", "2026-02"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(util::Json::parse(r.stdout_text)["datei"], (ordner / "2026-02.md").string());

  // A year gets its EÜR beside the overview: 500,00 − 119,00 = 381,00.
  r = fendrel_cli({"--data-dir", dd.string(), "report", "--year", "2026"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  // The whole text is compared, so an extra line or a changed order of the two paths fails too.
  EXPECT_EQ(r.stdout_text, "Bericht geschrieben: " + (ordner / "2026.md").string() + "\nEÜR geschrieben: " +
                               (ordner / "euer-2026.md").string() +
                               "\nEinnahmen 500,00 € · Ausgaben 119,00 € · Überschuss 381,00 €\n");
  const auto euer = util::read_file(ordner / "euer-2026.md");
  EXPECT_NE(euer.find("# EÜR 2026"), std::string::npos) << euer;
  EXPECT_NE(euer.find("| **Überschuss** | **381,00 €** |"), std::string::npos) << euer;
  r = fendrel_cli({"--data-dir", dd.string(), "--json", "report", "--year", "2026"});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  const auto j = util::Json::parse(r.stdout_text);
  EXPECT_EQ(j["euer_datei"], (ordner / "euer-2026.md").string());
  EXPECT_EQ(j["euer"]["einnahmen_cents"], 50000);
  EXPECT_EQ(j["euer"]["ausgaben_cents"], 11900);
  // 50000 − 11900 = 38100: the 1900 of tax checked next is already part of the 11900 and is not
  // taken off again.
  EXPECT_EQ(j["euer"]["ueberschuss_cents"], 38100);
  EXPECT_EQ(j["euer"]["ust_ausgaben_cents"], 1900);

  r = fendrel_cli({"--data-dir", dd.string(), "report", "--year", "../x"});
  EXPECT_NE(r.returncode, 0);
  // Used unchecked as a file name, "../x" would lead out of the report folder to x.md beside it,
  // so that is where the test looks.
  EXPECT_FALSE(fs::exists(ordner.parent_path() / "x.md"));
}

// A profile that does not exist is refused with its sentence and the exit
// code of something not found, whatever the period, and nothing is written.
TEST(CliReport, AnUnknownProfileIsARefusal) {
  Umgebung umgebung;
  const auto dd = umgebung.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  const auto ordner = config::load_settings(dd).reports_dir();
  // The empty list stands for the call without a period. Its type is spelled out because the loop
  // cannot deduce an element type from bare braces.
  for (const std::vector<std::string> zeitraum :
       {std::vector<std::string>{}, {"--year", "2026"}, {"--month", "2026-02"}, {"--quarter", "2026-Q1"}}) {
    std::vector<std::string> args = {"--data-dir", dd.string(), "report", "--profil", "gibt-es-nicht"};
    args.insert(args.end(), zeitraum.begin(), zeitraum.end());
    const auto r = fendrel_cli(args);
    EXPECT_EQ(r.returncode, 4) << r.stdout_text << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "Fehler: Dieses Absenderprofil gibt es nicht.\n");
    EXPECT_EQ(r.stdout_text, "");
  }
  std::error_code ec;
  // A folder that was never created counts as nothing written. If it exists but cannot be read,
  // is_empty returns false through the error code and the test fails instead of throwing.
  EXPECT_TRUE(!fs::exists(ordner) || fs::is_empty(ordner, ec));
}

}  // namespace
}  // namespace fendrel::test::cli
