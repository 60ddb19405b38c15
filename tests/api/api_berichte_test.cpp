// The EÜR rows after a real statement import: transfers between own accounts
// are classified on the way in, and outflows are linked to a document by
// hand, the whole set or nothing.
#include <gtest/gtest.h>

#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "support/finanzdaten.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::testing::PlanServer;
using util::Json;

const std::string AUSZUG =
    ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
    ":61:2603020302D500,00NTRFNONREF\n:86:166?20SVWZ+Privat?31de02 1203 0000 0000 2020 51?32Ich selbst\n"
    ":61:2603050305D100,00NTRFNONREF\n:86:166?20SVWZ+Werkzeug Teil 1?31DE44500105175407324931?32Werkzeug GmbH\n"
    ":61:2603060306D50,00NTRFNONREF\n:86:166?20SVWZ+Werkzeug Teil 2?31DE44500105175407324931?32Werkzeug GmbH\n"
    ":61:2603100310C1000,00NTRFNONREF\n:86:166?20SVWZ+Einlage?31DE02120300000000202051?32Ich selbst\n"
    ":62F:C260310EUR1350,00\n-\n";

TEST_F(PlanServer, StatementImportClassifiesMoneyInTransitAndHandAssignmentLinksTheWholeSet) {
  std::int64_t rechnung = 0, andere = 0;
  std::map<std::string, std::int64_t> buchung;  // purpose -> id
  {
    auto c = conn();
    test::Finanzdaten f(c);
    f.konto("DE89370400440532013000");
    f.konto("DE02120300000000202051", "PRIVAT");
    rechnung = f.beleg("INCOMING_INVOICE", "2026-03-01", 15000, 0, "Werkzeug GmbH");
    andere = f.beleg("INCOMING_INVOICE", "2026-03-01", 2000, 0, "Sonst");
    c.commit();
    const auto settings = config::load_settings(dir.path());
    auto r = kontoauszug::importiere_text(c, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &settings,
                                          verdrahtung::auszugsschritte());
    ASSERT_EQ(r.neu, 4);
    for (const auto& z : c.query("SELECT zweck, id FROM buchungen")) buchung[z[0].as_text()] = z[1].as_int();
  }
  auto c = conn();
  auto einordnung = [&](const std::string& zweck) {
    auto z = c.query_one("SELECT einordnung, quelle FROM buchung_einordnung WHERE buchung_id = ?", {buchung[zweck]});
    return z ? (*z)[0].as_text() + "/" + (*z)[1].as_text() : std::string("-");
  };
  EXPECT_EQ(einordnung("Privat"), "privatentnahme/auto");
  EXPECT_EQ(einordnung("Einlage"), "umbuchung/auto");
  EXPECT_EQ(einordnung("Werkzeug Teil 1"), "-");

  // A set with a booking that belongs to another document is refused whole.
  euer_zeilen::einordnen(c, buchung["Werkzeug Teil 2"], "posten:arbeitsmittel");
  c.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {andere, buchung["Privat"]});
  c.commit();
  auto a = post("/berichte/euer/zuordnen",
                Json{{"buchung_id", buchung["Werkzeug Teil 1"]}, {"beleg", rechnung}, {"mit", {buchung["Privat"]}}}.dump());
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(Json::parse(a.body)["detail"], "Die Buchung hängt schon an einem anderen Beleg.");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM zahlungsanteile").as_int(), 0);

  // Both parts with their full amounts, duplicates and non-numbers dropped; the
  // classification of a linked outflow goes.
  const Json mit = Json::array({buchung["Werkzeug Teil 2"], buchung["Werkzeug Teil 2"], "x"});
  a = post("/berichte/euer/zuordnen", Json{{"buchung_id", buchung["Werkzeug Teil 1"]}, {"beleg", rechnung}, {"mit", mit}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body), (Json{{"ok", true}}));
  EXPECT_EQ(c.scalar("SELECT group_concat(betrag_cents || ':' || zuordnung || ':' || grund, ' ') FROM "
                     "(SELECT * FROM zahlungsanteile WHERE document_id = ? ORDER BY buchung_id)",
                     {rechnung})
                .as_text(),
            "10000:hand:von Hand verknüpft 5000:hand:von Hand verknüpft");
  EXPECT_EQ(einordnung("Werkzeug Teil 2"), "-");
  EXPECT_EQ(euer_zeilen::buchungen_ohne_beleg(c, 2026).size(), 0u);
}

}  // namespace
}  // namespace fendrel::api
