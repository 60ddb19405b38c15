// The EÜR rows after a real statement import: transfers between own accounts
// are classified on the way in, and outflows are linked to a document by
// hand, the whole set or nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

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

namespace fendrel::api {
namespace {

using web::testing::PlanServer;
using util::Json;

std::string url_wert(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// The reports page on a live server: an empty folder, generating with good
// and bad periods, rebuilding a month report, names outside the folder, and
// the EÜR view of a stock without bookings.
TEST_F(PlanServer, ReportsAreListedGeneratedRebuiltAndConfined) {
  auto liste = Json::parse(get("/berichte").body);
  ASSERT_EQ(liste["standard"].size(), 5u);
  EXPECT_EQ(liste["standard"][0]["name"], "uebersicht.md");
  EXPECT_EQ(liste["standard"][4]["schluessel"], "offene-rechnungen");
  for (const auto& s : liste["standard"]) EXPECT_TRUE(s["erzeugt"].is_null());
  EXPECT_FALSE(liste["etwas_da"]);

  {
    auto c = conn();
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", "2026-08-10", 11900, 1900, "Anna Beispiel");
    c.commit();
  }
  for (const char* falsch : {"2026-13", "2026-Q5", "../x"}) {
    auto r = post("/berichte/erzeugen", Json{{"zeitraum", falsch}}.dump());
    EXPECT_EQ(r.status, 422) << falsch;
    EXPECT_EQ(Json::parse(r.body)["detail"],
              "Diesen Zeitraum gibt es nicht. Gemeint ist ein Monat, ein Quartal oder ein Jahr.");
  }
  const auto ordner = config::load_settings(dir.path()).reports_dir();
  for (const char* gut : {"2026", "2026-08", "2026-Q3"}) {
    auto r = post("/berichte/erzeugen", Json{{"zeitraum", gut}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Json::parse(r.body)["meldung"], std::string("Bericht für ") + gut + " erzeugt.");
    EXPECT_TRUE(std::filesystem::exists(ordner / (std::string(gut) + ".md")));
  }
  auto alle = Json::parse(post("/berichte/erzeugen", "{}").body);
  EXPECT_EQ(alle["meldung"], "Alle Standardberichte erzeugt.");
  EXPECT_TRUE(alle["etwas_da"]);
  EXPECT_EQ(alle["zeitraeume"][0]["zeitraum"], "2026-Q3") << "newest period text first";
  EXPECT_EQ(alle["standard"][2]["kennzahl"]["cents"], 11900);
  EXPECT_EQ(alle["auswahl"][0]["wert"], "2026");
  EXPECT_EQ(alle["auswahl"][1]["wert"], "2026-Q3");
  EXPECT_EQ(alle["auswahl"][2]["wert"], "2026-08");

  // A month report of an earlier version without the currency marker.
  std::filesystem::create_directories(ordner / "monate");
  util::write_atomic(ordner / "monate" / "2026-08.md", "# Monatsbericht\n\nalt\n");
  auto neu = Json::parse(post("/berichte/neu-bauen", Json{{"name", "monate/2026-08.md"}}.dump()).body);
  EXPECT_EQ(neu["name"], "2026-08.md");
  EXPECT_EQ(neu["monate"][0]["titel"], "Monatsbericht August 2026");
  EXPECT_EQ(neu["monate"][0]["belege"], 1);
  EXPECT_TRUE(neu["monate"][0]["uebergeben"].is_null()) << "never handed over";
  {
    auto c = conn();
    for (const char* am : {"2026-09-01 08:00:00", "2026-09-03 09:30:00"})
      c.execute("INSERT INTO email_log (month, recipient, handed_off_at) VALUES ('2026-08', ?, ?)",
                {std::string(am).substr(8, 2) == "03" ? "kanzlei@example.org" : "alt@example.org", am});
    c.commit();
  }
  const Json uebergabe = {{"am", "2026-09-03"}, {"an", "kanzlei@example.org"}};
  EXPECT_EQ(Json::parse(get("/berichte").body)["monate"][0]["uebergeben"], uebergabe) << "the latest hand-over";
  EXPECT_EQ(Json::parse(get("/berichte/daten?name=monate/2026-08.md").body)["uebergeben"], uebergabe);

  auto inhalt = get("/berichte/inhalt?name=uebersicht.md");
  ASSERT_EQ(inhalt.status, 200);
  auto i = Json::parse(inhalt.body);
  EXPECT_EQ(i["gruppe"], "Gesamt");
  EXPECT_FALSE(i["erzeugt"].is_null());
  EXPECT_NE(i["html"].get<std::string>().find("<table>"), std::string::npos);
  EXPECT_EQ(i["html"].get<std::string>().find("Erzeugt am"), std::string::npos);
  EXPECT_EQ(i["summen"][0]["name"], "Einnahmen brutto");
  EXPECT_EQ(i["summen"][0]["cents"], 11900);
  EXPECT_EQ(i["kategorien"][0]["anteil"], 100.0);

  util::write_atomic(dir / "geheim.md", "# nicht lesen\n");
  for (const std::string name : {"../../geheim.md", "../geheim.md", "fehlt.md", "monate"}) {
    auto r = get("/berichte/inhalt?name=" + url_wert(name));
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(get("/berichte/daten?name=" + url_wert(name)).status, 404) << name;
  }
  EXPECT_EQ(post("/berichte/neu-bauen", Json{{"name", "notizen.md"}}.dump()).status, 404);

  auto daten = Json::parse(get("/berichte/daten?name=uebersicht.md&zeitraum=2026-Q3").body);
  EXPECT_EQ(daten["art"], "uebersicht");
  EXPECT_EQ(daten["zeitraum"], "2026-Q3");
  ASSERT_EQ(daten["monate"].size(), 3u);
  EXPECT_EQ(daten["monate"][1]["monat"], "2026-08");
  EXPECT_EQ(daten["monate"][1]["ein"], 11900);
  EXPECT_EQ(Json::parse(get("/berichte/daten?name=uebersicht.md&zeitraum=2026-08").body)["zeitraum"], nullptr);

  auto euer = Json::parse(get("/berichte/euer").body);
  EXPECT_TRUE(euer["jahre"].empty());
  EXPECT_TRUE(euer["leer"]);
  EXPECT_EQ(euer["elster_hinweis"].size(), 3u);
  auto abgleich = Json::parse(get("/berichte/euer/abgleich?jahr=2026").body);
  EXPECT_EQ(abgleich["rechnungen"], 0);
  EXPECT_EQ(get("/berichte/euer/abgleich").status, 422);
}

}  // namespace
}  // namespace fendrel::api
