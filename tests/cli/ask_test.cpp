// `fendrel ask` as the real program: a question prints its answer without
// any confirmation; a command shows the documents it would change, does
// nothing when "Ausführen?" gets no answer, and acts with --ja.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/json.hpp"
#include "support/fake_ollama.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::test::cli {
namespace {

TEST(CliAsk, QuestionsAnswerAndCommandsWaitForConfirmation) {
  FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  FakeRule befehl;
  befehl.endpoint = "";
  befehl.match = "Markiere";
  befehl.response = R"({"aktion":"status","ids":[],"lieferant":"Muster GmbH","jahr":2026,"monat":null,"typ":null,)"
                    R"("bearbeitung":null,"nur_unbezahlt":false,"min_betrag":null,"suchtext":null,"ordner":null,)"
                    R"("wert":"bezahlt"})";
  fake.add_rule(befehl);
  FakeRule frage;  // any other text is a question
  frage.endpoint = "";
  frage.match = "Wie viel";
  frage.response = R"({"aktion":"frage","ids":[],"lieferant":null,"jahr":null,"monat":null,"typ":null,)"
                   R"("bearbeitung":null,"nur_unbezahlt":false,"min_betrag":null,"suchtext":null,"ordner":null,)"
                   R"("wert":null})";
  fake.add_rule(frage);
  fake.start();

  Umgebung umgebung;
  const auto dd = umgebung.home / "daten";
  einrichten(dd, fake.base_url());
  std::int64_t a = 0, b = 0;
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    fendrel::migrationsdienste::migrate(conn);
    Finanzdaten f(conn);
    a = f.beleg("INCOMING_INVOICE", "2026-03-05", 11900, 1900, "Muster GmbH");
    b = f.beleg("INCOMING_INVOICE", "2026-03-07", 1000, 0, "Zeta AG");
    conn.commit();
  }
  auto status = [&](std::int64_t id) {
    auto conn = db::connect(config::load_settings(dd).db_path());
    return conn.scalar("SELECT COALESCE(workflow_status, 'OPEN') FROM documents WHERE id = ?", {id}).as_text();
  };

  auto q = fendrel_cli({"--data-dir", dd.string(), "ask", "Wie viel habe ich 2026 bei Muster ausgegeben?"});
  EXPECT_EQ(q.returncode, 0) << q.stdout_text << q.stderr_text;
  EXPECT_EQ(q.stdout_text.find("Ausführen?"), std::string::npos);
  EXPECT_NE(q.stdout_text.find("Quellen:"), std::string::npos) << q.stdout_text;
  EXPECT_NE(q.stdout_text.find("(#" + std::to_string(a) + ")"), std::string::npos) << q.stdout_text;

  const std::string markiere = "Markiere die Rechnungen von Muster GmbH aus 2026 als bezahlt";
  // With --json a command's preview and prompt go to standard error, which
  // keeps one JSON document on standard output; no answer to the prompt is no.
  auto nein = fendrel_cli({"--data-dir", dd.string(), "--json", "ask", markiere});
  EXPECT_EQ(nein.returncode, 4) << nein.stdout_text << nein.stderr_text;
  EXPECT_NE(nein.stderr_text.find("auf „Bezahlt“ setzen"), std::string::npos) << nein.stderr_text;
  EXPECT_NE(nein.stderr_text.find("  #" + std::to_string(a) + "  beleg"), std::string::npos) << nein.stderr_text;
  EXPECT_NE(nein.stderr_text.find("Ausführen?"), std::string::npos);
  EXPECT_EQ(util::Json::parse(nein.stdout_text),
            (util::Json{{"status", 4}, {"fehler", "Abgebrochen, nichts verändert."}}));
  EXPECT_EQ(status(a), "OPEN");

  auto ja = fendrel_cli({"--data-dir", dd.string(), "ask", "--ja", markiere});
  EXPECT_EQ(ja.returncode, 0) << ja.stdout_text << ja.stderr_text;
  EXPECT_NE(ja.stdout_text.find("✓ 1 Beleg umgestellt."), std::string::npos) << ja.stdout_text;
  EXPECT_EQ(ja.stdout_text.find("Ausführen?"), std::string::npos);
  EXPECT_EQ(status(a), "PAID");
  EXPECT_EQ(status(b), "OPEN");
}

}  // namespace
}  // namespace fendrel::test::cli
