// Two finance routes of the pages against a live server: an expense paid
// privately, recorded and lifted on its document, and the EÜR rows that
// still need a person (outflows without document, their classification and
// the documents that may explain them).
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/intake/personen.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/finanzdaten.hpp"
#include "support/tempdir.hpp"
#include "api/api_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using util::Json;

class ApiSeitenFinanzen : public ::testing::Test {
 protected:
  void SetUp() override {
    fendrel::test::cli::einrichten(dir.path(), "http://127.0.0.1:9");
    conn = std::make_unique<db::Connection>(db::connect(config::load_settings(dir.path()).db_path()));
    fendrel::migrationsdienste::migrate(*conn);
    server = std::make_unique<web::test_api::Server>(dir.path());
  }
  fendrel::test::TempDir dir;
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<web::test_api::Server> server;
};

TEST_F(ApiSeitenFinanzen, ExpensePaidPrivatelyIsRecordedAndLiftedOnItsDocument) {
  test::Finanzdaten f{*conn};
  const auto beleg = f.beleg("RECEIPT", "2026-03-02", 2380, 380, "Papierhaus");
  const auto person = personen::anlegen(*conn, "Anna Muster").id;
  conn->commit();
  const std::string pfad = "/api/belege/" + std::to_string(beleg);

  auto b = server->get_json(pfad);
  ASSERT_TRUE(b["auslagen"].is_object());
  EXPECT_TRUE(b["auslagen"]["auslage"].is_null());
  EXPECT_FALSE(b["auslagen"]["privat_bezahlt"].get<bool>());
  ASSERT_EQ(b["auslagen"]["personen"].size(), 1u);
  EXPECT_EQ(b["auslagen"]["personen"][0]["name"], "Anna Muster");

  // refusals leave the document as it was
  EXPECT_EQ(server->post_json(pfad + "/auslage", {{"person_id", person}, {"zahlungsdatum", "2026-03-02"}}, 422)["detail"],
            "Die Angabe Betrag fehlt.");
  EXPECT_EQ(server->post_json("/api/belege/999999/auslage", {{"betrag_cents", 1}}, 404)["detail"],
            "Diesen Beleg gibt es nicht.");
  EXPECT_TRUE(server->get_json(pfad)["auslagen"]["auslage"].is_null());

  // amounts as the page sends them: whole cents, also as text
  b = server->post_json(pfad + "/auslage", {{"person_id", std::to_string(person)},
                                            {"zahlungsdatum", "2026-03-02"},
                                            {"betrag_cents", "2380"},
                                            {"erstattung", "vorgesehen"}});
  const auto& a = b["auslagen"]["auslage"];
  ASSERT_TRUE(a.is_object()) << b["auslagen"].dump();
  EXPECT_EQ(a["person"], "Anna Muster");
  EXPECT_EQ(a["betrag_cents"], 2380);
  EXPECT_EQ(a["offen_cents"], 2380);
  EXPECT_EQ(a["status"], "offen");
  EXPECT_EQ(b["id"], beleg);  // the whole page state comes back

  b = server->post_json(pfad + "/auslage/aufheben", Json::object());
  EXPECT_TRUE(b["auslagen"]["auslage"].is_null());
}

TEST_F(ApiSeitenFinanzen, EuerRowsListOutflowsWithoutDocumentUntilClassified) {
  test::Finanzdaten f{*conn};
  const auto konto = f.konto("DE11");
  const auto gebuehr = f.buchung(konto, "2026-03-28", -1290);
  const auto einkauf = f.buchung(konto, "2026-03-05", -2380);
  const auto beleg = f.beleg("RECEIPT", "2026-03-04", 2380, 380, "Papierhaus");
  f.buchung(konto, "2026-03-10", 11900);  // income is no outflow
  f.buchung(konto, "2025-12-30", -500);   // another year
  conn->commit();

  auto z = server->get_json("/api/berichte/euer/zeilen?jahr=2026");
  ASSERT_EQ(z["ohne_beleg"].size(), 2u);
  EXPECT_EQ(z["ohne_beleg"][0]["buchung_id"], einkauf);
  EXPECT_EQ(z["ohne_beleg"][1]["buchung_id"], gebuehr);
  EXPECT_EQ(z["ohne_beleg"][1]["cents"], 1290);
  EXPECT_EQ(z["ohne_beleg"][1]["gegenpartei"], "Partner");  // the statement line's facts on the row itself
  EXPECT_FALSE(z["ohne_beleg"][1].contains("angaben"));
  for (const auto& p : z["posten"]) {
    EXPECT_NE(p["kennung"], "anlage");
    EXPECT_NE(p["kennung"], "gwg");
    EXPECT_FALSE(p["name"].get<std::string>().empty());
  }

  // the receipt of the same amount is offered for the purchase
  auto k = server->get_json("/api/berichte/euer/kandidaten?buchung_id=" + std::to_string(einkauf));
  ASSERT_EQ(k["belege"].size(), 1u);
  EXPECT_EQ(k["belege"][0]["beleg"], beleg);

  EXPECT_EQ(server->post_json("/api/berichte/euer/einordnung", {{"buchung_id", gebuehr}, {"einordnung", "spende"}}, 422)["detail"],
            "Unbekannte Einordnung: spende");
  EXPECT_EQ(server->post_json("/api/berichte/euer/einordnung", {{"buchung_id", gebuehr}, {"einordnung", "kontogebuehr"}}),
            (Json{{"ok", true}}));
  z = server->get_json("/api/berichte/euer/zeilen?jahr=2026");
  ASSERT_EQ(z["ohne_beleg"].size(), 1u);
  EXPECT_EQ(z["ohne_beleg"][0]["buchung_id"], einkauf);
  // taking the classification back puts the outflow on the list again
  server->post_json("/api/berichte/euer/einordnung", {{"buchung_id", gebuehr}, {"einordnung", ""}});
  EXPECT_EQ(server->get_json("/api/berichte/euer/zeilen?jahr=2026")["ohne_beleg"].size(), 2u);

  // the year and the booking are required query values
  server->get_json("/api/berichte/euer/zeilen", 422);
  server->get_json("/api/berichte/euer/kandidaten", 422);
  EXPECT_EQ(server->get_json("/api/berichte/euer/kandidaten?buchung_id=999999", 422)["detail"],
            "Diese Buchung gibt es nicht.");
}

TEST_F(ApiSeitenFinanzen, CashBookOfAMonthDownloadsAsCsv) {
  server->post_json("/api/kasse/eintragen", {{"datum", "2024-03-02"}, {"betrag", "150,00"}, {"text", "Wechselgeld"}});
  auto a = test::http_get(server->url("/kasse/csv?monat=2024-03"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_NE(a.header("content-disposition").find("attachment; filename=\"Kassenbuch_2024-03.csv\""), std::string::npos)
      << a.header("content-disposition");
  EXPECT_NE(a.body.find("Wechselgeld"), std::string::npos) << a.body;
  // the month names the file: anything but YYYY-MM is refused
  for (const char* monat : {"", "2024-13", "../../x", "2024-03%22%0d%0aX:1"})
    EXPECT_EQ(test::http_get(server->url(std::string("/kasse/csv?monat=") + monat)).status, 422) << monat;
}

}  // namespace
}  // namespace fendrel::api
