// The cash-book routes against a live server: the month state, entries,
// deleting, closing and reopening, and the refusals as 422 with their sentence.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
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
  fendrel::test::TempDir dir;
  std::unique_ptr<web::test_api::Server> server;
};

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
  EXPECT_EQ(m["zeilen"][0]["einnahme"], 12);  // halves to the even cent
  EXPECT_EQ(m["zeilen"][0]["art_name"], "Einlage");
  m = server->post_json("/api/kasse/eintragen",
                        {{"datum", "2024-03-05"}, {"betrag", "20"}, {"art", "entnahme"}, {"text", "Porto"}});
  EXPECT_EQ(m["ende"], -1988);
  EXPECT_EQ(m["unterdeckung"]["seit"], "2024-03-05");
  EXPECT_EQ(m["unterdeckung"]["tiefster"], -1988);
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
  EXPECT_EQ(m["aufhebungen"][0]["bestand_cents"], 12);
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
