// The EÜR rows after a real statement import: transfers between own accounts
// are classified on the way in, and outflows are linked to a document by
// hand, the whole set or nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/shell/verdrahtung.hpp"
#include "support/finanzdaten.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::testing::PlanServer;
using util::Json;

// The amounts close: 1000,00 minus 500, 100 and 50 plus 1000 gives the 1350,00 of the last line,
// so changing one booking means changing :62F: as well. In the :86: lines ?20 carries the purpose,
// ?31 the other side's account and ?32 its name. The first booking writes its IBAN in lower case
// with spaces, the last writes the same IBAN in one piece, so recognising the own account must not
// hang on the spelling.
const std::string AUSZUG =
    ":20:STARTUMSE\n:25:DE89370400440532013000\n:60F:C260301EUR1000,00\n"
    ":61:2603020302D500,00NTRFNONREF\n:86:166?20SVWZ+Privat?31de02 1203 0000 0000 2020 51?32Ich selbst\n"
    ":61:2603050305D100,00NTRFNONREF\n:86:166?20SVWZ+Werkzeug Teil 1?31DE44500105175407324931?32Werkzeug GmbH\n"
    ":61:2603060306D50,00NTRFNONREF\n:86:166?20SVWZ+Werkzeug Teil 2?31DE44500105175407324931?32Werkzeug GmbH\n"
    ":61:2603100310C1000,00NTRFNONREF\n:86:166?20SVWZ+Einlage?31DE02120300000000202051?32Ich selbst\n"
    ":62F:C260310EUR1350,00\n-\n";

// The import runs directly on a connection, the linking goes over HTTP. The refused request has to
// come before the accepted one: its proof is that zahlungsanteile is still empty afterwards.
TEST_F(PlanServer, StatementImportClassifiesMoneyInTransitAndHandAssignmentLinksTheWholeSet) {
  std::int64_t rechnung = 0, andere = 0;
  std::map<std::string, std::int64_t> buchung;  // purpose -> id
  {
    auto c = conn();
    test::Finanzdaten f(c);
    f.konto("DE89370400440532013000");
    // Own account too, but marked PRIVAT. It is the other side of the first and the last booking
    // in the statement, which is what gets those two classified.
    f.konto("DE02120300000000202051", "PRIVAT");
    // 15000 cents is exactly the sum of the two tool payments, 10000 and 5000, so both can be
    // linked with their full amounts.
    rechnung = f.beleg("INCOMING_INVOICE", "2026-03-01", 15000, 0, "Werkzeug GmbH");
    // Serves later as the document that already holds one booking of the refused set.
    andere = f.beleg("INCOMING_INVOICE", "2026-03-01", 2000, 0, "Sonst");
    c.commit();
    const auto settings = config::load_settings(dir.path());
    auto r = kontoauszug::importiere_text(c, AUSZUG, std::nullopt, std::nullopt, std::nullopt, std::nullopt, &settings,
                                          verdrahtung::auszugsschritte());
    ASSERT_EQ(r.neu, 4);
    // The purpose works as a key because the four purposes in the statement differ; two equal ones
    // would leave a single id.
    for (const auto& z : c.query("SELECT zweck, id FROM buchungen")) buchung[z[0].as_text()] = z[1].as_int();
  }
  auto c = conn();
  // Gives "classification/source", or "-" when the booking has no row. The purpose must be one
  // read above, since operator[] would add an unknown one with id 0.
  auto einordnung = [&](const std::string& zweck) {
    auto z = c.query_one("SELECT einordnung, quelle FROM buchung_einordnung WHERE buchung_id = ?", {buchung[zweck]});
    return z ? (*z)[0].as_text() + "/" + (*z)[1].as_text() : std::string("-");
  };
  // Nothing in the test classified these, the import did, hence the source "auto". The direction
  // decides between them: money out to the private account is a withdrawal, money in from it a
  // transfer. The tool supplier is no own account, so that booking stays without a row.
  EXPECT_EQ(einordnung("Privat"), "privatentnahme/auto");
  EXPECT_EQ(einordnung("Einlage"), "umbuchung/auto");
  EXPECT_EQ(einordnung("Werkzeug Teil 1"), "-");

  // A set with a booking that belongs to another document is refused whole.
  euer_zeilen::einordnen(c, buchung["Werkzeug Teil 2"], "posten:arbeitsmittel");
  c.execute("UPDATE buchungen SET document_id = ? WHERE id = ?", {andere, buchung["Privat"]});
  // The server answers from its own connection and sees these changes once they are committed.
  c.commit();
  auto a = post("/berichte/euer/zuordnen",
                Json{{"buchung_id", buchung["Werkzeug Teil 1"]}, {"beleg", rechnung}, {"mit", {buchung["Privat"]}}}.dump());
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(Json::parse(a.body)["detail"], "Die Buchung hängt schon an einem anderen Beleg.");
  // The first booking could have been linked by itself. That it has no share either shows the
  // refusal came before any write, or took it back.
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM zahlungsanteile").as_int(), 0);

  // Both parts with their full amounts, duplicates and non-numbers dropped; the
  // classification of a linked outflow goes.
  const Json mit = Json::array({buchung["Werkzeug Teil 2"], buchung["Werkzeug Teil 2"], "x"});
  a = post("/berichte/euer/zuordnen", Json{{"buchung_id", buchung["Werkzeug Teil 1"]}, {"beleg", rechnung}, {"mit", mit}}.dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body), (Json{{"ok", true}}));
  // Each share is written as cents:assignment:reason, and the inner ORDER BY fixes the sequence by
  // booking id. Had the repeated id been counted twice, a third part with 5000 would appear here.
  EXPECT_EQ(c.scalar("SELECT group_concat(betrag_cents || ':' || zuordnung || ':' || grund, ' ') FROM "
                     "(SELECT * FROM zahlungsanteile WHERE document_id = ? ORDER BY buchung_id)",
                     {rechnung})
                .as_text(),
            "10000:hand:von Hand verknüpft 5000:hand:von Hand verknüpft");
  // This classification was set by hand before the refused request, so the link removes a person's
  // choice as well, not just an automatic one.
  EXPECT_EQ(einordnung("Werkzeug Teil 2"), "-");
  // By now one booking has its document_id, two have shares and the deposit keeps its
  // classification, so none of the four may be listed as lacking a document.
  EXPECT_EQ(euer_zeilen::buchungen_ohne_beleg(c, 2026).size(), 0u);
}

}  // namespace
}  // namespace fendrel::api

namespace fendrel::api {
namespace {

using web::testing::PlanServer;
using util::Json;

// Percent-encodes a query value byte by byte. A slash must not reach the address as it is:
// "../geheim.md" becomes "..%2Fgeheim.md", and the server gets the original name back after
// decoding.
std::string url_wert(const std::string& s) {
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, and a byte above
  // 0x7F would otherwise be widened with its sign and print more than two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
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
  // The five standard reports are listed before any of them exists; a null "erzeugt" marks those
  // not generated yet.
  auto liste = Json::parse(get("/berichte").body);
  ASSERT_EQ(liste["standard"].size(), 5u);
  EXPECT_EQ(liste["standard"][0]["name"], "uebersicht.md");
  EXPECT_EQ(liste["standard"][4]["schluessel"], "offene-rechnungen");
  for (const auto& s : liste["standard"]) EXPECT_TRUE(s["erzeugt"].is_null());
  EXPECT_FALSE(liste["etwas_da"]);

  {
    auto c = conn();
    test::Finanzdaten f(c);
    // The sole document in the stock, 11900 gross with 1900 VAT. The totals of 11900 and the
    // category share of 100 percent further down rest on it, so a second document would change
    // them.
    f.beleg("OUTGOING_INVOICE", "2026-08-10", 11900, 1900, "Anna Beispiel");
    c.commit();
  }
  // A month and a quarter out of range, and a text that would lead out of the folder if it were
  // used as a file name.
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
    // The period text is also the file name, so "2026-Q3" has to appear as 2026-Q3.md.
    EXPECT_TRUE(std::filesystem::exists(ordner / (std::string(gut) + ".md")));
  }
  // Without a period in the body, the route builds the standard reports instead of one period's.
  auto alle = Json::parse(post("/berichte/erzeugen", "{}").body);
  EXPECT_EQ(alle["meldung"], "Alle Standardberichte erzeugt.");
  EXPECT_TRUE(alle["etwas_da"]);
  // Compared as text, "Q" sorts after "0" and the bare "2026" is the shortest, so descending order
  // gives 2026-Q3, 2026-08, 2026. The selection below is ordered differently, with the year first,
  // then the quarter, then its month.
  EXPECT_EQ(alle["zeitraeume"][0]["zeitraum"], "2026-Q3") << "newest period text first";
  EXPECT_EQ(alle["standard"][2]["kennzahl"]["cents"], 11900);
  EXPECT_EQ(alle["auswahl"][0]["wert"], "2026");
  EXPECT_EQ(alle["auswahl"][1]["wert"], "2026-Q3");
  EXPECT_EQ(alle["auswahl"][2]["wert"], "2026-08");

  // A month report of an earlier version without the currency marker.
  std::filesystem::create_directories(ordner / "monate");
  util::write_atomic(ordner / "monate" / "2026-08.md", "# Monatsbericht\n\nalt\n");
  // The request names the file with its folder, the answer without it. The old text has no
  // figures, so the count of one document must come from the database.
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
  // The date without the time of day; the list and the single report must agree on it.
  const Json uebergabe = {{"am", "2026-09-03"}, {"an", "kanzlei@example.org"}};
  EXPECT_EQ(Json::parse(get("/berichte").body)["monate"][0]["uebergeben"], uebergabe) << "the latest hand-over";
  EXPECT_EQ(Json::parse(get("/berichte/daten?name=monate/2026-08.md").body)["uebergeben"], uebergabe);

  auto inhalt = get("/berichte/inhalt?name=uebersicht.md");
  ASSERT_EQ(inhalt.status, 200);
  auto i = Json::parse(inhalt.body);
  EXPECT_EQ(i["gruppe"], "Gesamt");
  EXPECT_FALSE(i["erzeugt"].is_null());
  EXPECT_NE(i["html"].get<std::string>().find("<table>"), std::string::npos);
  // The time of creation comes in its own field, "erzeugt", and must not stand in the HTML a
  // second time.
  EXPECT_EQ(i["html"].get<std::string>().find("Erzeugt am"), std::string::npos);
  EXPECT_EQ(i["summen"][0]["name"], "Einnahmen brutto");
  EXPECT_EQ(i["summen"][0]["cents"], 11900);
  EXPECT_EQ(i["kategorien"][0]["anteil"], 100.0);

  // The file really exists in the data folder, so a 404 for a path leading to it comes from the
  // confinement and not from a missing file. Two depths are tried, and "monate" is an existing
  // folder rather than a report.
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
  // The third quarter gives July to September, so index 1 is August, the month of the one invoice.
  ASSERT_EQ(daten["monate"].size(), 3u);
  EXPECT_EQ(daten["monate"][1]["monat"], "2026-08");
  EXPECT_EQ(daten["monate"][1]["ein"], 11900);
  // A single month is not taken as a period for this report: the answer still comes, with a null
  // period.
  EXPECT_EQ(Json::parse(get("/berichte/daten?name=uebersicht.md&zeitraum=2026-08").body)["zeitraum"], nullptr);

  auto euer = Json::parse(get("/berichte/euer").body);
  EXPECT_TRUE(euer["jahre"].empty());
  EXPECT_TRUE(euer["leer"]);
  EXPECT_EQ(euer["elster_hinweis"].size(), 3u);
  auto abgleich = Json::parse(get("/berichte/euer/abgleich?jahr=2026").body);
  EXPECT_EQ(abgleich["rechnungen"], 0);
  EXPECT_EQ(get("/berichte/euer/abgleich").status, 422);
}

// Each EÜR line names what stands behind it: the documents, bookings, cash
// movements and assets listed for a line add up to the line's figure, count
// and VAT, and are exactly the ones the year's money came from.
TEST_F(PlanServer, EachEuerLineListsExactlyWhatItAddsUp) {
  // Readable names for the ids, so that the table of cases below can say which documents and
  // bookings it expects.
  std::map<std::string, std::int64_t> id;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto k = f.konto("DE02120300000000202051");
    id["rechnung_a"] = f.beleg("OUTGOING_INVOICE", "2026-02-01", 11900, 1900, "Kunde AG");
    // Linked through a share, while the next invoice is linked through the booking's own document.
    // Both ways must count as income: 11900 + 5000 = 16900.
    f.anteil(id["gutschrift_a"] = f.buchung(k, "2026-02-10", 11900), id["rechnung_a"], 11900);
    id["rechnung_b"] = f.beleg("OUTGOING_INVOICE", "2026-02-20", 5000, 0, "Kunde GmbH");
    f.buchung(k, "2026-03-01", 5000, id["rechnung_b"]);
    // the rent is paid from a larger debit: the rest stands apart
    id["miete"] = f.beleg("INCOMING_INVOICE", "2026-04-01", 30000, 0, "Vermieter");
    // 35000 leave the account and 30000 of them are the rent's share, so 5000 remain as an outflow
    // without a document under "bank_ausgang".
    f.anteil(id["abbuchung_miete"] = f.buchung(k, "2026-04-03", -35000), id["miete"], 30000);
    // a debit without document classified to the rent's item
    f.einordnen(id["nebenkosten"] = f.buchung(k, "2026-04-20", -4000), "posten:raum");
    f.einordnen(id["gebuehr"] = f.buchung(k, "2026-04-30", -1200), "kontogebuehr");
    id["ohne_posten"] = f.beleg("INCOMING_INVOICE", "2026-05-01", 2380, 380, "Technik");
    f.buchung(k, "2026-05-02", -2380, id["ohne_posten"]);
    // last year's payment belongs to last year
    const auto alt = f.beleg("OUTGOING_INVOICE", "2025-12-01", 999, 0);
    f.buchung(k, "2025-12-02", 999, alt);
    // Puts the rent under the same item as the extra costs, so one line mixes a document and a
    // booking: 30000 + 4000 = 34000.
    euerposten::setzen(c, id["miete"], "raum");
    kasse::eintragen(c, "2026-08-01", "einnahme", 5000, "Barverkauf");
    // 120000 over 3 years is 40000 a year; bought in July, 2026 bears 6 of 12 months, which is
    // 20000.
    anlagen::anlegen(c, std::nullopt, "Laptop", "2026-07-01", 120000, 3);
    c.commit();
  }
  const auto euer = Json::parse(get("/berichte/euer?jahr=2026").body);
  // Looks a line up by its key through the four blocks of the yearly view. A null result stops the
  // case below before its figures are read.
  auto zeile_von = [&](const std::string& schluessel) {
    for (const char* block : {"einnahmen", "ausgaben", "ohne_beleg", "privat_und_auslagen"})
      for (const auto& z : euer[block])
        if (z["schluessel"] == schluessel) return z;
    return Json(nullptr);
  };

  struct Fall {
    std::string schluessel;
    std::vector<std::string> belege, buchungen;
    std::size_t kasse, anlagen;
    std::int64_t cents;
  };
  const std::vector<Fall> faelle = {
      {"OUTGOING_INVOICE", {"rechnung_a", "rechnung_b"}, {}, 0, 0, 16900},
      {"posten_raum", {"miete"}, {"nebenkosten"}, 0, 0, 34000},
      {"ohne_posten", {"ohne_posten"}, {}, 0, 0, 2380},
      {"kontogebuehren", {}, {"gebuehr"}, 0, 0, 1200},
      {"bank_ausgang", {}, {"abbuchung_miete"}, 0, 0, 5000},
      {"kasse_eingang", {}, {}, 1, 0, 5000},
      {"abschreibung", {}, {}, 0, 1, 20000},
  };
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.schluessel);
    const auto r = get("/berichte/euer/dahinter?jahr=2026&schluessel=" + fall.schluessel);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto d = Json::parse(r.body);
    const auto figur = zeile_von(fall.schluessel);
    ASSERT_FALSE(figur.is_null()) << euer.dump();
    EXPECT_EQ(d["zeile"], figur);
    // The fixed figure is needed besides the comparison above: the view and the detail could agree
    // with each other and both be wrong.
    EXPECT_EQ(figur["cents"], fall.cents);

    std::int64_t cents = 0, ust = 0, anzahl = 0;
    std::set<std::int64_t> belege, buchungen;
    for (const auto& b : d["belege"]) {
      belege.insert(b["id"].get<std::int64_t>());
      cents += b["cents"].get<std::int64_t>();
      // VAT can be missing on a document, so it is added only when it is a number; the total is
      // likewise compared only if the line has one.
      if (b["ust_cents"].is_number()) ust += b["ust_cents"].get<std::int64_t>();
    }
    for (const auto& b : d["buchungen"]) {
      buchungen.insert(b["id"].get<std::int64_t>());
      cents += b["cents"].get<std::int64_t>();
    }
    for (const char* art : {"kasse", "anlagen"})
      for (const auto& x : d[art]) cents += x["cents"].get<std::int64_t>();
    // Counted from the list lengths, not from the sets, because a set would swallow an entry
    // listed twice.
    anzahl = static_cast<std::int64_t>(d["belege"].size() + d["buchungen"].size() + d["kasse"].size() +
                                       d["anlagen"].size());
    EXPECT_EQ(cents, figur["cents"].get<std::int64_t>());
    EXPECT_EQ(anzahl, figur["anzahl"].get<std::int64_t>());
    if (figur["ust_cents"].is_number()) EXPECT_EQ(ust, figur["ust_cents"].get<std::int64_t>());

    std::set<std::int64_t> belege_soll, buchungen_soll;
    // at() throws on a name that was never entered above, so a typing error in the table cannot
    // pass as an expected empty set.
    for (const auto& n : fall.belege) belege_soll.insert(id.at(n));
    for (const auto& n : fall.buchungen) buchungen_soll.insert(id.at(n));
    EXPECT_EQ(belege, belege_soll);
    EXPECT_EQ(buchungen, buchungen_soll);
    EXPECT_EQ(d["kasse"].size(), fall.kasse);
    EXPECT_EQ(d["anlagen"].size(), fall.anlagen);
  }
  const auto bar = Json::parse(get("/berichte/euer/dahinter?jahr=2026&schluessel=kasse_eingang").body);
  EXPECT_EQ(bar["kasse"][0]["text"], "Barverkauf");
  const auto afa = Json::parse(get("/berichte/euer/dahinter?jahr=2026&schluessel=abschreibung").body);
  EXPECT_EQ(afa["anlagen"][0]["bezeichnung"], "Laptop");
  const auto miete = Json::parse(get("/berichte/euer/dahinter?jahr=2026&schluessel=bank_ausgang").body);
  EXPECT_EQ(miete["buchungen"][0]["beleg"], nullptr) << "the rest beside the rent's share has no document";

  // A line the year has not, another year, and the required parameters.
  const auto keine = Json::parse(get("/berichte/euer/dahinter?jahr=2026&schluessel=posten_reise").body);
  EXPECT_TRUE(keine["zeile"].is_null());
  EXPECT_TRUE(keine["belege"].empty());
  // The 999 left out of the 2026 figures must turn up here, under the year it was paid.
  const auto vorjahr = Json::parse(get("/berichte/euer/dahinter?jahr=2025&schluessel=OUTGOING_INVOICE").body);
  EXPECT_EQ(vorjahr["zeile"]["cents"], 999);
  EXPECT_EQ(vorjahr["belege"].size(), 1u);
  EXPECT_EQ(get("/berichte/euer/dahinter?schluessel=OUTGOING_INVOICE").status, 422);
  EXPECT_EQ(get("/berichte/euer/dahinter?jahr=2026").status, 422);
}

}  // namespace
}  // namespace fendrel::api

namespace fendrel::api {
namespace {

using web::testing::PlanServer;
using util::Json;

// A parameter or body the routes cannot read is refused with a sentence the
// person understands, in the page's language, saying what to do; where it
// lay and its kind stay in the problem record for callers.
TEST_F(PlanServer, ARefusedParameterOrBodyIsASentenceInThePagesLanguage) {
  struct Fall {
    const char* methode;
    std::string pfad, body;
    Json ort;
    std::string satz;
  };
  const std::string NEU_OEFFNEN = " Bitte öffnen Sie die Seite über das Menü neu.";
  const std::string NEU_LADEN = "Die Anfrage ließ sich nicht lesen. Bitte laden Sie die Seite neu und versuchen Sie es noch einmal.";
  // The cases cover a missing value, one that is no whole number, one inside the path, a body
  // field and a body unreadable as a whole. For the last kind "[1]" is valid JSON but no object
  // and "{" is no JSON at all; both get the same sentence and just "body" as the place.
  const std::vector<Fall> faelle = {
      {"GET", "/berichte/euer/dahinter", "", {"query", "jahr"}, "In der Adresse fehlt die Angabe „jahr“." + NEU_OEFFNEN},
      {"GET", "/berichte/euer/dahinter?jahr=NaN&schluessel=x", "", {"query", "jahr"},
       "Die Adresse nennt für „jahr“ keine ganze Zahl." + NEU_OEFFNEN},
      {"GET", "/berichte/euer/dahinter?jahr=2026", "", {"query", "schluessel"},
       "In der Adresse fehlt die Angabe „schluessel“." + NEU_OEFFNEN},
      {"GET", "/auslagen/abrechnung", "", {"query", "person"}, "In der Adresse fehlt die Angabe „person“." + NEU_OEFFNEN},
      {"POST", "/anlagen/abc/aendern", "{}", {"path", "anlage_id"},
       "Die Adresse nennt für „anlage_id“ keine ganze Zahl." + NEU_OEFFNEN},
      {"POST", "/kasse/loeschen", R"({"bewegung": "zwei"})", {"body", "bewegung"},
       "Die Angabe „bewegung“ muss eine ganze Zahl sein. Bitte korrigieren Sie sie und senden Sie erneut."},
      {"POST", "/berichte/euer/einordnung", "[1]", {"body"}, NEU_LADEN},
      {"POST", "/berichte/euer/einordnung", "{", {"body"}, NEU_LADEN},
      {"POST", "/export", R"({"monat": "März"})", {"body", "monat"},
       "„März“ ist kein Monat. Bitte einen Monat als JJJJ-MM angeben, etwa 2026-03."},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.methode) + " " + f.pfad + " " + f.body);
    const auto a = std::string(f.methode) == "GET" ? get(f.pfad) : post(f.pfad, f.body);
    ASSERT_EQ(a.status, 422) << a.body;
    const auto d = Json::parse(a.body)["detail"];
    // One entry even when several values are missing: the first case lacks both "jahr" and
    // "schluessel" and is told about "jahr" alone.
    ASSERT_EQ(d.size(), 1u) << a.body;
    EXPECT_EQ(d[0]["msg"], f.satz);
    EXPECT_EQ(d[0]["loc"], f.ort);
    EXPECT_TRUE(d[0]["type"].is_string());
  }
  // The same refusal on an English page.
  ASSERT_EQ(post("/einstellungen/sprache", R"({"oberflaeche": {"sprache": "en"}})").status, 200);
  const auto a = get("/berichte/euer/dahinter?schluessel=x");
  ASSERT_EQ(a.status, 422);
  EXPECT_EQ(Json::parse(a.body)["detail"][0]["msg"],
            "The address lacks the value “jahr”. Please open the page again from the menu.");
}

}  // namespace
}  // namespace fendrel::api
