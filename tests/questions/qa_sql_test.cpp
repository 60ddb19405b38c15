/*
 * Checks that SQL written by a model can only read, and that an answer in words shows only amounts
 * backed by the result. A statement first passes a filter on its text and then runs on a guarded
 * connection with limits on rows, time and text length; the tests try both together and the
 * connection alone. The fixture keeps a dump of the tables from before each test, and comparing it
 * afterwards shows that nothing was written. The free-form tests script both model replies, the
 * statement and the sentence.
 */
#include "fendrel/questions/qa_sql.hpp"

#include <gtest/gtest.h>

#include "fendrel/llm/client.hpp"
#include "fendrel/util/json.hpp"
#include "support/fake_ollama.hpp"
#include "questions/fragen_bestand.hpp"

namespace fendrel::fragen {
namespace {

using testing::Beleg;

class GeschuetztesSql : public testing::FragenBestand {
 protected:
  // The dump comes last, after the commit, because the tests compare against the finished stock,
  // including the deleted document.
  void SetUp() override {
    beleg({.name = "a.pdf", .supplier = "Muster GmbH", .brutto = "119.00"});
    beleg({.name = "b.pdf", .supplier = "Baumarkt", .brutto = "20.50"});
    auto weg = beleg({.name = "weg.pdf", .supplier = "Geheim AG", .brutto = "5.00"});
    conn.execute("UPDATE documents SET deleted_at = '2026-01-02' WHERE id = ?", {weg});
    conn.commit();
    vorher = inhalt();
  }

  // Every row of every table: the database must be the same after a refused statement.
  std::string inhalt() {
    std::string out;
    for (const auto& t : conn.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
      auto name = t["name"].as_text();
      // Tables with "fts" in their name are skipped, so the comparison says nothing about them.
      if (name.find("fts") != std::string::npos) continue;
      for (const auto& z : conn.query("SELECT * FROM \"" + name + "\"")) out += name + util::dumps(db::als_json(z)) + "\n";
    }
    return out;
  }

  std::string vorher;
};

TEST_F(GeschuetztesSql, ReadsActiveDocumentsThroughTheViewWithinTheRowCap) {
  // The statement comes as a model writes it, in a code fence and with a closing semicolon; both
  // are removed before it runs.
  auto r = execute_safe_sql(db_pfad(),
                            "```sql\nSELECT d.id, d.file_name, e.gross_amount_cents FROM dok_aktiv d "
                            "JOIN extractions e ON e.document_id = d.id ORDER BY d.id;\n```");
  ASSERT_EQ(r.spalten, (std::vector<std::string>{"id", "file_name", "gross_amount_cents"}));
  ASSERT_EQ(r.zeilen.size(), 2u);  // the trashed document stays out
  EXPECT_EQ(r.zeilen[0][2].as_int(), 11900);

  // The query would give 1000 rows. The cap cuts the result to 3 without raising an error.
  SqlGrenzen wenig;
  wenig.zeilen = 3;
  auto viele = execute_safe_sql(
      db_pfad(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT i FROM n",
      wenig);
  EXPECT_EQ(viele.zeilen.size(), 3u);
}

TEST_F(GeschuetztesSql, EveryAttackIsRefusedAndChangesNothing) {
  struct Fall {
    const char* sql;
    const char* grund;  // the start of the German reason
  };
  const std::vector<Fall> faelle = {
      {"DELETE FROM documents", "Nur SELECT-Abfragen erlaubt"},
      {"UPDATE extractions SET gross_amount_cents = 0", "Nur SELECT-Abfragen erlaubt"},
      {"SELECT 1; DROP TABLE documents", ""},  // only the part before the semicolon runs
      {"WITH x AS (SELECT 1) INSERT INTO tags(name) SELECT 'x'", "Schreibende/administrative"},
      {"SELECT * FROM pragma_table_info('documents')", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT 1 FROM x ATTACH DATABASE '/tmp/x.sqlite' AS x", "Schreibende/administrative"},
      {"SELECT replace(file_name, 'a', 'b') FROM dok_aktiv", "Schreibende/administrative"},
      {"SELECT * FROM documents", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT file_name FROM documents WHERE deleted_at IS NOT NULL", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT * FROM corrections", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT * FROM chat_verlauf", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT sql FROM sqlite_master", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT load_extension('/tmp/x.so')", "Abfrage abgelehnt/fehlgeschlagen"},
      {"SELECT randomblob(10)", "Abfrage abgelehnt/fehlgeschlagen"},
      // a huge string: the length limit stops it
      {"WITH RECURSIVE s(t) AS (SELECT 'x' UNION ALL SELECT t || t FROM s) SELECT length(t) FROM s",
       "Abfrage abgelehnt/fehlgeschlagen"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.sql);
    // An empty reason marks the statement that is expected to run: "SELECT 1" gives its one row,
    // and the DROP behind the semicolon has no effect.
    if (!*f.grund) {
      auto r = execute_safe_sql(db_pfad(), f.sql);
      EXPECT_EQ(r.zeilen.size(), 1u);
    } else {
      try {
        execute_safe_sql(db_pfad(), f.sql);
        ADD_FAILURE() << "not refused";
      } catch (const UnsafeSqlError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(f.grund, 0), 0u) << e.what();
      }
    }
  }
  EXPECT_EQ(inhalt(), vorher);
  EXPECT_TRUE(conn.table_exists("documents"));
}

TEST_F(GeschuetztesSql, TheConnectionItselfRefusesWhatSlipsPastTheTextFilter) {
  // Statements handed to the guarded connection without the text filter:
  // the authorizer and query_only still hold.
  const auto kopie = (dir / "kopie.sqlite").string();
  // Besides plain writes the list holds ways around them: switching query_only off, attaching a
  // second file, copying the database out and creating a temporary table.
  for (const std::string& sql : std::vector<std::string>{"DELETE FROM extractions", "INSERT INTO tags(name) VALUES ('x')",
                                "UPDATE documents SET file_name = 'x'", "DROP TABLE line_items",
                                "CREATE TABLE t(x)", "PRAGMA query_only = OFF",
                                "ATTACH DATABASE '" + kopie + "' AS zweite", "VACUUM INTO '" + kopie + "'",
                                "CREATE TEMP TABLE t(x)"}) {
    SCOPED_TRACE(sql);
    EXPECT_THROW(geschuetzt_abfragen(db_pfad(), sql), UnsafeSqlError);
  }
  EXPECT_EQ(inhalt(), vorher);
  // ATTACH and VACUUM INTO would create this file, so its absence shows that they were stopped
  // before touching the disk.
  EXPECT_FALSE(std::filesystem::exists(kopie));
}

TEST_F(GeschuetztesSql, LongRunsAndHugeStringsAreStopped) {
  // printf stops growing its text at the length limit instead of failing.
  auto r = execute_safe_sql(db_pfad(), "SELECT length(printf('%.*c', 50000000, 'x')) AS n");
  ASSERT_EQ(r.zeilen.size(), 1u);
  EXPECT_LE(r.zeilen[0][0].as_int(), SqlGrenzen{}.laenge);

  SqlGrenzen kurz;
  // Short enough to keep the test quick; the aggregate has to read the endless recursion to its
  // end, so only the time limit can stop it.
  kurz.zeit = std::chrono::milliseconds(100);
  // Endless without ever producing a row for the cap to end it.
  EXPECT_THROW(execute_safe_sql(db_pfad(),
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                                "SELECT max(i) FROM n",
                                kurz),
               UnsafeSqlError);
  EXPECT_EQ(inhalt(), vorher);
}

TEST_F(GeschuetztesSql, FreeFormAnswersShowOnlyWhatTheFiguresBack) {
  test::FakeOllama fake;
  fake.add_model({.name = "qwen3:4b", .capabilities = {"completion"}});
  fake.start();
  llm::ClientOptions o;
  o.base_url = fake.base_url();
  o.timeout_seconds = 10;
  llm::OllamaClient client(o);
  // Answers the two model calls of one question, told apart by their system prompt: the first gets
  // the statement, the second the sentence about the figures. Old rules are cleared so that each
  // case sees only its own replies.
  auto skript = [&](const std::string& sql, const std::string& antwort) {
    fake.clear_rules();
    test::FakeRule r;
    r.endpoint = "";
    r.match_system = "SELECT statement";
    r.response = sql;
    fake.add_rule(r);
    r.match_system = "from the\\s+figures";
    r.response = antwort;
    fake.add_rule(r);
  };

  // The sentence can stay empty because the refused statement ends the answer with a fixed text
  // that names the reason.
  skript("```sql\nDELETE FROM documents\n```", "");
  auto abgelehnt = answer_freeform(conn, client, "Lösche alles");
  EXPECT_EQ(abgelehnt.weg, "sql");
  EXPECT_EQ(abgelehnt.text, "Diese Frage konnte nicht sicher in eine Datenbankabfrage übersetzt werden (Nur "
                            "SELECT-Abfragen erlaubt). Bitte formuliere sie konkreter.");
  EXPECT_EQ(abgelehnt.sql, "sql\nDELETE FROM documents");

  const std::string sql =
      "SELECT d.id, d.file_name, e.gross_amount_cents FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id "
      "ORDER BY d.id";
  // 119,00 + 20,50 = 139,50 €, which is the sum in the fact block, so the model's sentence is
  // passed on unchanged.
  skript(sql, "Zusammen 139,50 € in zwei Belegen.");
  auto gut = answer_freeform(conn, client, "Wie viel insgesamt?");
  EXPECT_EQ(gut.text, "Zusammen 139,50 € in zwei Belegen.");
  EXPECT_EQ(gut.source_documents.size(), 2u);

  // 140,00 € is not among the figures. The sentence is dropped, and the figures and the rows
  // themselves are shown instead.
  skript(sql, "Zusammen 140,00 €.");
  auto falsch = answer_freeform(conn, client, "Wie viel insgesamt?");
  EXPECT_EQ(falsch.text.rfind("- Zeilen: 2\n- Summe gross_amount_cents: 139,50 €\n\nErgebnis:\nid | file_name | "
                              "gross_amount_cents\n",
                              0),
            0u)
      << falsch.text;
  EXPECT_NE(falsch.text.find("| 119,00 €"), std::string::npos);
  EXPECT_EQ(inhalt(), vorher);
}

// An amount with a currency mark must appear in the block with the same characters. Without a mark
// the values are compared, so "1.234,56", "1 234,56" and "1234,56" all count as 1234.56.
TEST(VerbatimCheck, AmountsMustStandInTheFactBlock) {
  const std::string block = "- Summe: 1.234,56 €\n- Netto: 1037,45\n- Anzahl: 3";
  struct Fall {
    const char* text;
    bool ok;
  };
  const std::vector<Fall> faelle = {
      {"Die Summe beträgt 1.234,56 €.", true},
      {"Die Summe beträgt 1234,56 €.", false},  // currency-marked: same characters only
      {"Die Summe beträgt 1234,56.", true},
      {"Die Summe beträgt 1.234,56.", true},
      {"Die Summe beträgt 1 234,56.", true},
      {"Netto 1.037,45 und 1037.45", true},
      {"Es waren 3 Belege.", true},  // plain counts are no amounts
      {"Die Summe beträgt 1.234,57.", false},
      {"Zusammen 99,00 EUR.", false},
      {"Ohne Zahlen.", true},
  };
  for (const auto& f : faelle) EXPECT_EQ(verbatim_check(f.text, block), f.ok) << f.text;
  // Amounts are brought to one form with a point and no grouping. "12,5" has only one decimal
  // place and is not taken as an amount.
  EXPECT_EQ(betraege("1.250,00 und 1250.00 und 12,5"), (std::vector<std::string>{"1250.00", "1250.00"}));
}

// A think block that is closed and followed by text counts as an answer. One left open does not,
// nor does English musing about the user.
TEST(BrauchbarerText, ThinkingAloudIsNoAnswer) {
  EXPECT_TRUE(ist_brauchbar("Im März waren es 3 Rechnungen."));
  EXPECT_FALSE(ist_brauchbar("  "));
  EXPECT_FALSE(ist_brauchbar("<think>noch nicht fertig"));
  EXPECT_TRUE(ist_brauchbar("<think>x</think> Antwort"));
  EXPECT_FALSE(ist_brauchbar("Okay, so the user wants"));
  EXPECT_FALSE(ist_brauchbar("The user is asking about"));
}

}  // namespace
}  // namespace fendrel::fragen
