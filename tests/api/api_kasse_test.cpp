// The cash-book routes against a live server: the month state, entries,
// deleting, closing and reopening, and the refusals as 422 with their sentence.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/tempdir.hpp"
#include "api/api_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using util::Json;

class ApiKasse : public ::testing::Test {
 protected:
  void SetUp() override {
    fendrel::test::cli::einrichten(dir.path(), "http://127.0.0.1:9");
    server = std::make_unique<web::test_api::Server>(dir.path());
  }
  std::string detail(const std::string& pfad, const Json& body, long status = 422) {
    auto a = server->post_json(pfad, body, status);
    return a["detail"].is_string() ? a["detail"].get<std::string>() : a["detail"].dump();
  }
  db::Connection verbinden() {
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    migrationsdienste::migrate(conn);
    return conn;
  }
  // A processed receipt paid in cash: a line of the cash book of its month.
  std::int64_t barbeleg(const std::string& name, const std::string& datum, const std::string& brutto) {
    auto conn = verbinden();
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                    "2024-01-01T00:00:00");
    models::Extraction e;
    e.document_type = models::DocumentType::RECEIPT;
    e.confidence = 0.9;
    e.supplier = "Bäckerei " + name;
    e.document_date = models::parse_iso_date(datum);
    e.gross_amount = util::Decimal::from_string(brutto);
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {id});
    conn.execute("UPDATE extractions SET zahlungsart = 'bar' WHERE document_id = ?", {id});
    conn.commit();
    return id;
  }
  std::int64_t zahl(const std::string& sql) { return verbinden().scalar(sql).as_int(); }
  fendrel::test::TempDir dir;
  std::unique_ptr<web::test_api::Server> server;
};

// Months with documents paid in cash: each receipt is a line with its file
// name, and every write answers the whole month.
TEST_F(ApiKasse, MonthsWithCashReceiptsAnswerEveryRoute) {
  const auto bon = barbeleg("bon.pdf", "2024-03-10", "23.80");
  auto m = server->get_json("/api/kasse?monat=2024-03");
  EXPECT_EQ(m["monat"], "2024-03");
  ASSERT_EQ(m["zeilen"].size(), 1u);
  EXPECT_EQ(m["zeilen"][0]["beleg"], bon);
  EXPECT_EQ(m["zeilen"][0]["belegname"], "bon.pdf");
  EXPECT_EQ(m["zeilen"][0]["ausgabe"], 2380);

  m = server->post_json("/api/kasse/eintragen", {{"datum", "01.03.2024"}, {"betrag", "50"}, {"text", "Wechselgeld"}});
  ASSERT_EQ(m["zeilen"].size(), 2u);
  EXPECT_EQ(m["ende"], 2620);
  EXPECT_EQ(m["zeilen"][1]["belegname"], "bon.pdf");

  m = server->post_json("/api/kasse/abschliessen", {{"monat", "2024-03"}});
  EXPECT_EQ(m["meldung"], "Kasse 2024-03 abgeschlossen.");
  EXPECT_TRUE(m["abgeschlossen"].get<bool>());
  EXPECT_EQ(m["zeilen"][1]["belegname"], "bon.pdf");

  // A receipt of the closed month processed afterwards is a late one, with its name.
  barbeleg("nachtrag.pdf", "2024-03-20", "5.00");
  m = server->get_json("/api/kasse?monat=2024-04");
  ASSERT_EQ(m["nachzuegler"].size(), 1u);
  EXPECT_EQ(m["nachzuegler"][0]["belegname"], "nachtrag.pdf");
  EXPECT_EQ(m["anfang"], 2620);
}

// Closing a month before a later closed one is refused with the cash book's
// sentence and stores nothing.
TEST_F(ApiKasse, ClosingAMonthBeforeAClosedOneIsRefused) {
  barbeleg("bon.pdf", "2024-05-10", "10.00");
  server->post_json("/api/kasse/eintragen", {{"datum", "2024-06-03"}, {"betrag", "30"}});
  server->post_json("/api/kasse/abschliessen", {{"monat", "2024-06"}});
  const auto journal = zahl("SELECT COUNT(*) FROM verbund_journal WHERE tabelle LIKE 'kasse%'");
  EXPECT_EQ(detail("/api/kasse/abschliessen", {{"monat", "2024-05"}}),
            "Der Monat ist abgeschlossen, die Bewegung bleibt stehen.");
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM kasse_abschluss"), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM verbund_journal WHERE tabelle LIKE 'kasse%'"), journal);
}

// A request that fails after its step took the step back: the caller that
// sees an error has nothing written behind it.
TEST_F(ApiKasse, AFailingAnswerLeavesNoWriteBehind) {
  barbeleg("bon.pdf", "2024-03-10", "23.80");
  {
    // The month list cannot be read any more: the view of active documents
    // points at a table that is gone. The entry itself does not need it.
    auto conn = verbinden();
    conn.execute("CREATE TABLE weg (x)");
    conn.execute("DROP VIEW dok_aktiv");
    conn.execute("CREATE VIEW dok_aktiv AS SELECT * FROM weg");
    conn.execute("DROP TABLE weg");
    conn.commit();
  }
  auto a = server->post("/api/kasse/eintragen", Json{{"datum", "2024-03-01"}, {"betrag", "50"}}.dump());
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM kasse_bewegungen"), 0);
}

TEST_F(ApiKasse, NewFolderShowsTheCurrentMonthOnly) {
  const std::string jetzt = util::heute_iso().substr(0, 7);
  for (const char* pfad : {"/api/kasse", "/api/kasse?monat=2019-04", "/api/kasse?monat=kaputt"}) {
    auto m = server->get_json(pfad);
    EXPECT_EQ(m["monat"], jetzt) << pfad;
    EXPECT_EQ(m["monate"], Json::array({jetzt}));
    EXPECT_EQ(m["anfang"], 0);
    EXPECT_EQ(m["ende"], 0);
    EXPECT_EQ(m["zeilen"], Json::array());
    EXPECT_TRUE(m["unterdeckung"].is_null());
    EXPECT_EQ(m["arten"].size(), 4u);
    EXPECT_EQ(m["eintragbar"].size(), 3u);
    EXPECT_FALSE(m["abschliessbar"].get<bool>());
  }
}

TEST_F(ApiKasse, EntriesClosingAndReopeningAnswerTheWholeMonth) {
  auto m = server->post_json("/api/kasse/eintragen", {{"datum", "02.03.2024"}, {"betrag", "0,125"}, {"text", "Wechselgeld"}});
  EXPECT_EQ(m["monat"], "2024-03");  // the entry's month
  ASSERT_EQ(m["zeilen"].size(), 1u);
  EXPECT_EQ(m["zeilen"][0]["einnahme"], 13);  // a half cent away from zero, as for cash received
  EXPECT_EQ(m["zeilen"][0]["art_name"], "Einlage");
  m = server->post_json("/api/kasse/eintragen",
                        {{"datum", "2024-03-05"}, {"betrag", "20"}, {"art", "entnahme"}, {"text", "Porto"}});
  EXPECT_EQ(m["ende"], 13 - 2000);
  EXPECT_EQ(m["unterdeckung"]["seit"], "2024-03-05");
  EXPECT_EQ(m["unterdeckung"]["tiefster"], 13 - 2000);
  const auto porto = m["zeilen"][1]["bewegung"].get<std::int64_t>();

  m = server->post_json("/api/kasse/loeschen", {{"bewegung", std::to_string(porto)}, {"monat", "2024-03"}});
  EXPECT_EQ(m["zeilen"].size(), 1u);
  EXPECT_TRUE(m["unterdeckung"].is_null());

  for (int i = 0; i < 2; ++i) {
    m = server->post_json("/api/kasse/abschliessen", {{"monat", "2024-03"}});
    EXPECT_EQ(m["meldung"], "Kasse 2024-03 abgeschlossen.");
    EXPECT_TRUE(m["abgeschlossen"].get<bool>());
    EXPECT_FALSE(m["oeffnen_moeglich"].get<bool>());
  }
  EXPECT_EQ(detail("/api/kasse/eintragen", {{"datum", "2024-03-09"}, {"betrag", "1"}}),
            "Der Monat ist abgeschlossen, die Bewegung bleibt stehen.");

  // A closing made before the month's end (older data) can be taken back with a reason.
  {
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    conn.execute("UPDATE kasse_abschluss SET abgeschlossen_am = '2024-03-20 10:00:00', stand_json = NULL");
    conn.commit();
  }
  EXPECT_EQ(detail("/api/kasse/oeffnen", {{"monat", "2024-03"}}),
            "Bitte einen Grund nennen. Er steht im Protokoll der Kasse.");
  m = server->post_json("/api/kasse/oeffnen", {{"monat", "2024-03"}, {"grund", "Beleg vergessen"}});
  EXPECT_EQ(m["meldung"], "Kasse 2024-03 wieder geöffnet. Der Abschluss steht im Protokoll.");
  EXPECT_FALSE(m["abgeschlossen"].get<bool>());
  ASSERT_EQ(m["aufhebungen"].size(), 1u);
  EXPECT_EQ(m["aufhebungen"][0]["grund"], "Beleg vergessen");
  EXPECT_EQ(m["aufhebungen"][0]["bestand_cents"], 13);
}

TEST_F(ApiKasse, BadInputIsRefusedWith422NeverWith500) {
  const std::string jetzt = util::heute_iso().substr(0, 7);
  struct Fall {
    const char* pfad;
    Json body;
    std::string satz;  // "" when only the status matters
  };
  const std::vector<Fall> faelle = {
      {"/api/kasse/eintragen", {{"datum", "gestern"}, {"betrag", "5"}}, "Datum oder Betrag nicht lesbar."},
      {"/api/kasse/eintragen", {{"datum", "2024-03-01"}, {"betrag", "fünf"}}, "Datum oder Betrag nicht lesbar."},
      {"/api/kasse/eintragen", {{"datum", "2024-03-01"}, {"betrag", "0"}}, "Der Betrag muss größer als null sein."},
      {"/api/kasse/eintragen", {{"datum", "2024-03-01"}, {"betrag", "-3"}}, "Der Betrag muss größer als null sein."},
      {"/api/kasse/eintragen", {{"datum", "2024-03-01"}, {"betrag", "3"}, {"art", "x"}}, "Keine Kassenbewegung: 'x'"},
      {"/api/kasse/abschliessen", Json::object(), "Kein Monat angegeben."},
      {"/api/kasse/abschliessen", {{"monat", jetzt}},
       "Ein Monat lässt sich erst abschließen, wenn er vorbei ist. Bis dahin kommen noch Bewegungen dazu."},
      {"/api/kasse/abschliessen", {{"monat", "2024-13"}}, "Kein gültiger Monat."},
      {"/api/kasse/abschliessen", {{"monat", "März"}}, "Kein gültiger Monat."},
      {"/api/kasse/oeffnen", {{"monat", ""}, {"grund", "x"}}, "Kein Monat angegeben."},
      {"/api/kasse/oeffnen", {{"monat", "2024-1"}, {"grund", "x"}}, "Kein gültiger Monat."},
      {"/api/kasse/oeffnen", {{"monat", "2024-02"}, {"grund", "x"}}, "Dieser Monat ist nicht abgeschlossen."},
      {"/api/kasse/loeschen", {{"bewegung", "zwei"}}, ""},
      {"/api/kasse/loeschen", {{"bewegung", 2.5}}, ""},
  };
  for (const auto& f : faelle) {
    auto d = detail(f.pfad, f.body);
    if (!f.satz.empty()) {
      EXPECT_EQ(d, f.satz) << f.pfad << " " << f.body.dump();
    }
  }
  // An unknown movement changes nothing and answers the month.
  EXPECT_EQ(server->post_json("/api/kasse/loeschen", {{"bewegung", 999}})["monat"], jetzt);
}

}  // namespace
}  // namespace fendrel::api
