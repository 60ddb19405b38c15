// `fendrel fragen-probe` as the real program: the whole catalogue without the
// model, and own questions with their routes as JSON.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::test::cli {
namespace {

// Runs the real program twice on a freshly migrated data folder, each time with the model switched
// off. The first run goes through the built-in catalogue, the second answers two own questions as
// JSON.
TEST(CliFragenProbe, RunsTheCatalogueAndReportsEachRoute) {
  Umgebung umgebung;
  const auto dd = umgebung.home / "daten";
  einrichten(dd, "http://127.0.0.1:9");
  {
    // The inner scope closes this connection before the program opens the same database.
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
  }
  auto r = fendrel_cli({"--data-dir", dd.string(), "fragen-probe", "--ohne-modell"});
  EXPECT_NE(r.stdout_text.find(" Fragen auf dem erwarteten Weg."), std::string::npos) << r.stdout_text << r.stderr_text;
  // The score itself is left open: 40 of 40 must end with 0, anything less, such as 39, with 1.
  const bool alle = r.stdout_text.find("40 von 40 ") != std::string::npos;
  EXPECT_EQ(r.returncode, alle ? 0 : 1) << r.stdout_text;

  auto j = fendrel_cli({"--data-dir", dd.string(), "--json", "fragen-probe", "--ohne-modell", "--frage",
                        "Wie viel habe ich 2026 ausgegeben?", "--frage", "quantenphysik und sterne erzählen bitte"});
  // Own questions end with 0 even though the second one lands on the route fehler.
  ASSERT_EQ(j.returncode, 0) << j.stdout_text << j.stderr_text;
  auto liste = util::Json::parse(j.stdout_text);
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0]["weg"].get<std::string>(), "fragen");
  EXPECT_EQ(liste[1]["weg"].get<std::string>(), "fehler");
  EXPECT_TRUE(liste[1]["stimmt"].get<bool>());  // no expected route
}

}  // namespace
}  // namespace fendrel::test::cli
