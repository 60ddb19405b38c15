// The start page route on a small finance fixture, its payment block and
// actions, and the run state every page shows.
#include <gtest/gtest.h>

#include <set>

#include "fendrel/db/repository_schlagworte.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/api/api_uebersicht.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/finanzdaten.hpp"
#include "api/finanz_server.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

using web::testing::PlanServer;
using util::Json;

TEST_F(PlanServer, StartPageFiguresAndDeadlines) {
  EXPECT_EQ(Json::parse(get("/uebersicht").body)["monate"], Json::array());  // no dated document yet
  std::int64_t frist = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    auto mit = f.konto("DE11");
    f.konto("DE22");  // no balance anywhere: not listed
    auto a = f.auszug(mit, "2026-01-01", "2026-12-31");
    c.execute("INSERT INTO buchungen (konto_id, auszug_id, buchungsdatum, betrag_cents, saldo_danach_cents, "
              "zeilen_hash) VALUES (?, ?, date('now'), 100, 5000, 'x')",
              {mit, a});
    auto r = f.beleg("OUTGOING_INVOICE", util::heute_iso(), 11900, 1900);
    frist = db::upsert_reminder(c, r, util::heute_iso());
    c.commit();
  }
  auto s = config::load_settings(dir.path());
  s.profil.set_steuerstatus("kleinunternehmer");
  config::save_settings(s);

  auto u = Json::parse(get("/uebersicht").body);
  EXPECT_FALSE(u["zahlen"].contains("ust_aus"));
  EXPECT_FALSE(u["zahlen"]["waehrungen"][0].contains("ust_ein"));
  EXPECT_EQ(u["zahlen"]["einnahmen"], 11900);
  EXPECT_EQ(u["zahlen"]["offene_rechnungen"], 1);
  EXPECT_EQ(u["monate"].size(), 12u);
  EXPECT_EQ(u["monate"][11]["laufend"], true);
  EXPECT_EQ(u["monate"][11]["ein"], 11900);
  ASSERT_EQ(u["kontostaende"].size(), 1u);
  EXPECT_EQ(u["kontostaende"][0]["saldo"], 5000);
  EXPECT_EQ(u["kleinunternehmer"]["umsatz"], 0);
  EXPECT_EQ(u["kleinunternehmer"]["grenze"], 2500000);
  ASSERT_EQ(u["fristen"].size(), 1u);
  EXPECT_EQ(u["fristen"][0]["label"], "heute fällig");

  for (int mal = 0; mal < 2; ++mal) {
    auto a = post("/uebersicht/frist/" + std::to_string(frist) + "/erledigt", "{}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(Json::parse(a.body)["fristen"], Json::array());
  }

  // The status "Bezahlt" clicked without a payment pays nothing: the start
  // page's figure stays what its payment block and the money flow say.
  {
    auto c = conn();
    c.execute("UPDATE documents SET workflow_status = 'PAID'");
    c.commit();
  }
  u = Json::parse(get("/uebersicht").body);
  EXPECT_EQ(u["zahlen"]["offene_rechnungen"], 1);
  EXPECT_EQ(u["zahlen"]["offene_summe"], 11900);
  EXPECT_EQ(u["zahlen"]["offene_summe"], u["zahlungen"]["forderungen"]["offen"]);
  const auto geldfluss = Json::parse(get("/finanzen").body);
  ASSERT_EQ(geldfluss["offene"]["forderungen"].size(), 1u);
  EXPECT_EQ(geldfluss["offene"]["forderungen"][0]["offen"], 11900);
  // The document counts are those of /api/status.
  const auto status = Json::parse(get("/status").body)["counts"];
  for (const auto& [k, v] : status.items()) EXPECT_EQ(u["zahlen"]["stand"][k], v) << k;
}

// An invoice whose direction is still undecided has no open item, yet its
// payment deadline stands in the deadline list until its payments cover it:
// the start page counts it among the open invoices for as long, with what is
// still owed, so every document of a payment deadline there is counted too.
TEST_F(PlanServer, AnUndecidedInvoiceCountsAsOpenWhileItsDeadlineStands) {
  const auto heute = util::heute_iso();
  std::int64_t offen = 0, teil = 0, bezahlt = 0, ausgang = 0;
  {
    auto c = conn();
    test::Finanzdaten f(c);
    const auto konto = f.konto("DE02120300000000202051");
    offen = f.beleg("INVOICE_UNRESOLVED", heute, 12000, 0, "Unklar Eins");
    teil = f.beleg("INVOICE_UNRESOLVED", heute, 20000, 0, "Unklar Zwei");
    bezahlt = f.beleg("INVOICE_UNRESOLVED", heute, 8000, 0, "Unklar Drei");
    ausgang = f.beleg("OUTGOING_INVOICE", heute, 11900, 1900, "Meine Firma");
    f.anteil(f.buchung(konto, heute, -5000), teil, 5000);
    f.anteil(f.buchung(konto, heute, -8000), bezahlt, 8000);
    for (auto id : {offen, teil, bezahlt, ausgang}) db::upsert_reminder(c, id, heute);
    c.commit();
  }
  const auto u = Json::parse(get("/uebersicht").body);
  std::set<std::int64_t> mit_frist;
  for (const auto& d : u["fristen"]) mit_frist.insert(d["beleg"].get<std::int64_t>());
  EXPECT_EQ(mit_frist, (std::set<std::int64_t>{offen, teil, ausgang})) << u["fristen"].dump();
  EXPECT_EQ(u["zahlen"]["offene_rechnungen"], 3) << u["zahlen"].dump();
  // 120,00 + (200,00 - 50,00) + 119,00 = 389,00
  EXPECT_EQ(u["zahlen"]["offene_summe"], 12000 + 20000 - 5000 + 11900);
  EXPECT_EQ(u["zahlen"]["offene_waehrungen"], Json::parse(R"([{"waehrung": "EUR", "betrag": 38900}])"));

  // Paid up, it leaves the deadline list and the count in the same step.
  {
    auto c = conn();
    test::Finanzdaten f(c);
    f.anteil(f.buchung(f.konto("DE89370400440532013000"), heute, -15000), teil, 15000);
    c.commit();
  }
  const auto danach = Json::parse(get("/uebersicht").body);
  mit_frist.clear();
  for (const auto& d : danach["fristen"]) mit_frist.insert(d["beleg"].get<std::int64_t>());
  EXPECT_EQ(mit_frist, (std::set<std::int64_t>{offen, ausgang}));
  EXPECT_EQ(danach["zahlen"]["offene_rechnungen"], 2);
  EXPECT_EQ(danach["zahlen"]["offene_summe"], 12000 + 11900);
}

// The month chart counts own document types by their direction, leaves out
// those without a financial effect and shows only EUR.
TEST_F(PlanServer, MonthChartCountsOwnDocumentTypesByTheirDirection) {
  const auto heute = util::heute_iso();
  {
    auto c = conn();
    c.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_HONORAR', 'Honorar', 'EINNAHME'), "
              "('EIGEN_MIETE', 'Miete', 'AUSGABE')");
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", heute, 11900);
    f.beleg("EIGEN_HONORAR", heute, 50000);
    f.beleg("EIGEN_MIETE", heute, 80000);
    f.beleg("RECEIPT", heute, 2380);
    f.beleg("OTHER", heute, 99900);  // no financial effect
    const auto usd = f.beleg("EIGEN_HONORAR", heute, 7000);
    c.execute("UPDATE extractions SET currency = 'USD' WHERE document_id = ?", {usd});
    c.commit();
  }
  const auto monate = Json::parse(get("/uebersicht").body)["monate"];
  ASSERT_EQ(monate.size(), 12u);
  const auto& jetzt = monate[11];
  EXPECT_EQ(jetzt["monat"], heute.substr(0, 7));
  EXPECT_EQ(jetzt["laufend"], true);
  EXPECT_EQ(jetzt["ein"], 11900 + 50000);  // the invoice and the own income type, not the USD fee
  EXPECT_EQ(jetzt["aus"], 80000 + 2380);   // the own expense type and the receipt
  EXPECT_EQ(monate[10]["ein"], 0);
  EXPECT_EQ(monate[10]["laufend"], false);
}

// The start page's figures classify document types as the month chart does:
// own types by their direction, types without a financial effect (fixed or
// own) left out, each currency on its own.
TEST_F(PlanServer, StartPageFiguresCountOwnDocumentTypesByTheirDirection) {
  const auto heute = util::heute_iso();
  {
    auto c = conn();
    c.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_HONORAR', 'Honorar', 'EINNAHME'), "
              "('EIGEN_MIETE', 'Miete', 'AUSGABE'), ('EIGEN_NOTIZ', 'Notiz', 'KEINE')");
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", heute, 11900, 1900);
    f.beleg("EIGEN_HONORAR", heute, 59500, 9500);
    f.beleg("EIGEN_MIETE", heute, 80000);
    f.beleg("RECEIPT", heute, 2380, 380);
    f.beleg("OTHER", heute, 99900, 15950);      // no financial effect
    f.beleg("EIGEN_NOTIZ", heute, 5000, 798);   // own type without financial effect
    const auto usd = f.beleg("EIGEN_HONORAR", heute, 7000, 1118);
    c.execute("UPDATE extractions SET currency = 'USD' WHERE document_id = ?", {usd});
    c.commit();
  }
  const auto u = Json::parse(get("/uebersicht").body);
  const auto& z = u["zahlen"];
  EXPECT_EQ(z["einnahmen"], 11900 + 59500);  // 71.400: the invoice and the own income type
  EXPECT_EQ(z["ust_aus"], 1900 + 9500);      // 11.400
  EXPECT_EQ(z["ausgaben"], 80000 + 2380);    // 82.380: the own expense type and the receipt
  EXPECT_EQ(z["ust_ein"], 0 + 380);
  const Json waehrungen = {
      {{"waehrung", "EUR"}, {"einnahmen", 71400}, {"ausgaben", 82380}, {"ust_aus", 11400}, {"ust_ein", 380}},
      {{"waehrung", "USD"}, {"einnahmen", 7000}, {"ausgaben", 0}, {"ust_aus", 1118}, {"ust_ein", 0}},
  };
  EXPECT_EQ(z["waehrungen"], waehrungen);
  // Everything is dated this month, so the chart's current month says the same.
  EXPECT_EQ(u["monate"][11]["ein"], z["einnahmen"]);
  EXPECT_EQ(u["monate"][11]["aus"], z["ausgaben"]);
}

TEST(Laufstand, ShareIsCappedBelowTheTotalAndTheBarIsIndeterminateWithoutOne) {
  struct Fall {
    Json fortschritt;
    bool laeuft;
    const char* phase;
    int anteil;
    bool unbestimmt;
  } const faelle[] = {
      {Json::object(), true, "aufnehmen", 0, true},
      {Json::object(), false, "", 0, false},
      {{{"total", 200}, {"done", 199}}, true, "verarbeiten", 99, false},
      {{{"total", 200}, {"done", 200}}, true, "verarbeiten", 100, false},
      {{{"total", 200}, {"done", 250}}, false, "", 100, false},
      {{{"total", 8}, {"done", 1}, {"phase", "aufnehmen"}}, true, "aufnehmen", 12, false},  // 12.5 to even
      {{{"total", 8}, {"done", 3}}, true, "verarbeiten", 38, false},                         // 37.5 to even
  };
  for (const auto& f : faelle) {
    LaufAngaben a;
    a.laeuft = f.laeuft;
    a.jetzt = 0;
    const auto l = lauf(f.fortschritt, a);
    EXPECT_EQ(l["phase"], f.phase) << f.fortschritt;
    EXPECT_EQ(l["anteil"], f.anteil) << f.fortschritt;
    EXPECT_EQ(l["unbestimmt"], f.unbestimmt) << f.fortschritt;
  }
  // Remaining time from the mean pace of finished documents only.
  EXPECT_FALSE(restzeit(100.0, 2, 13, 130.0));
  EXPECT_FALSE(restzeit(std::nullopt, 5, 13, 130.0));
  EXPECT_EQ(restzeit(100.0, 3, 13, 130.0), 100);
  EXPECT_EQ(restzeit(100.0, 13, 13, 130.0), 0);
  LaufAngaben a;
  a.laeuft = true;
  a.jetzt = 130.0;
  EXPECT_EQ(lauf({{"total", 13}, {"done", 3}, {"beginn", 100.0}}, a)["restzeit"], "noch etwa 2 Minuten");
  EXPECT_EQ(lauf({{"total", 13}, {"done", 13}, {"beginn", 100.0}}, a)["restzeit"], "");
  a.laeuft = false;
  EXPECT_EQ(lauf({{"total", 13}, {"done", 3}, {"beginn", 100.0}}, a)["restzeit"], "");
}

TEST(Laufstand, RemainingTimeSentences) {
  const std::pair<std::int64_t, const char*> faelle[] = {
      {20, "noch etwa 1 Minute"},     {90, "noch etwa 2 Minuten"},   {150, "noch etwa 2 Minuten"},
      {660, "noch etwa 10 Minuten"},  {720, "noch etwa 10 Minuten"}, {780, "noch etwa 15 Minuten"},
      {5280, "noch etwa 90 Minuten"}, {5370, "noch etwa 1 Stunde"},  {7200, "noch etwa 2 Stunden"},
      {172800, "noch etwa 2 Tage"},   {129600, "noch etwa 36 Stunden"},
  };
  for (const auto& [sekunden, satz] : faelle) EXPECT_EQ(restzeit_satz(sekunden), satz) << sekunden;
}

TEST(Laufstand, CauseOfTheLastRun) {
  struct Fall {
    Json zusammenfassung;
    const char* ursache;
    std::vector<std::string> modelle;
  } const faelle[] = {
      {{{"error", "Modelle fehlen: qwen2.5:7b , llava:13b,"}}, "modell_fehlt", {"qwen2.5:7b", "llava:13b"}},
      {{{"errors", {"a.pdf: kaputt", "Ollama nicht erreichbar: Verbindung abgelehnt"}}}, "modell", {}},
      {{{"error", "LLM-Aufruf fehlgeschlagen: Zeit"}}, "modell", {}},
      {{{"error", "Datenbank gesperrt"}}, "fehler", {}},
      {{{"processed", 3}, {"errors", {"b.pdf: Ordner nicht lesbar"}}}, "", {}},
      {nullptr, "", {}},
  };
  for (const auto& f : faelle) {
    EXPECT_EQ(ursache(f.zusammenfassung), f.ursache) << f.zusammenfassung;
    EXPECT_EQ(fehlende_modelle(f.zusammenfassung), f.modelle) << f.zusammenfassung;
  }
}

TEST_F(PlanServer, PaymentBlockAndItsActions) {
  {
    auto c = conn();
    test::Finanzdaten f(c);
    // Dated two months back: far from any limitation whenever the test runs.
    const auto datum = c.scalar("SELECT date('now', '-60 days')").as_text();
    const auto faellig = c.scalar("SELECT date('now', '-45 days')").as_text();
    for (const char* typ : {"OUTGOING_INVOICE", "OUTGOING_INVOICE", "INCOMING_INVOICE"}) {
      const auto id = f.beleg(typ, datum, 11900);
      c.execute("UPDATE extractions SET payment_due_date = ?, customer = 'Kunde' WHERE document_id = ?",
                {faellig, id});
    }
    const auto usd = f.beleg("INCOMING_INVOICE", datum, 5000);
    c.execute("UPDATE extractions SET currency = 'USD', payment_due_date = ? WHERE document_id = ?", {faellig, usd});
    const auto k = f.konto("DE89370400440532013000");
    f.auszug(k, c.scalar("SELECT date('now', '-90 days')").as_text(), util::heute_iso());
    c.commit();
  }
  auto z = Json::parse(get("/uebersicht").body)["zahlungen"];
  EXPECT_EQ(z["forderungen"]["anzahl"], 2);
  EXPECT_EQ(z["forderungen"]["offen"], 23800);
  EXPECT_EQ(z["forderungen"]["satz"], "2 Ausgangsrechnungen, 2 überfällig");
  EXPECT_EQ(z["verbindlichkeiten"]["anzahl"], 2);
  EXPECT_EQ(z["verbindlichkeiten"]["offen"], 11900);  // EUR only
  EXPECT_EQ(z["verbindlichkeiten"]["waehrungen"], (Json{{"EUR", 11900}, {"USD", 5000}}));
  EXPECT_EQ(z["ruhesatz"], "");
  EXPECT_EQ(z["meldungssatz"], "0 neue Meldungen");

  // An unknown action changes nothing; the check writes events once.
  auto a = post("/uebersicht/zahlungen/loeschen", "{}");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(Json::parse(a.body)["detail"], "Diese Aktion gibt es nicht: loeschen");
  z = Json::parse(post("/uebersicht/zahlungen/pruefen", "{}").body)["zahlungen"];
  ASSERT_EQ(z["meldungen"].size(), 8u);  // per claim: reminder, absence, default; per liability one
  std::map<std::string, std::string> schwere;
  for (const auto& m : z["meldungen"]) schwere[m["art"]] = m["schwere"];
  EXPECT_EQ(schwere, (std::map<std::string, std::string>{{"ausbleiben", "schlecht"},
                                                          {"erinnerung", "achtung"},
                                                          {"faellig_eingang", "schlecht"},
                                                          {"verzug", "schlecht"}}));
  EXPECT_EQ(Json::parse(post("/uebersicht/zahlungen/pruefen", "{}").body)["zahlungen"]["meldungen"].size(), 8u);
  const auto erste = z["meldungen"][0]["id"].get<std::int64_t>();
  z = Json::parse(post("/uebersicht/zahlungen/gesehen", Json{{"ereignis_id", erste}}.dump()).body)["zahlungen"];
  EXPECT_EQ(z["meldungssatz"], "7 neue Meldungen");
  z = Json::parse(post("/uebersicht/zahlungen/gesehen", R"({"ereignis_id": "-3"})").body)["zahlungen"];
  EXPECT_EQ(z["meldungen"], Json::array());
}

TEST_F(PlanServer, SavedCutOffDayPutsOldInvoicesToRestAtOnce) {
  {
    auto c = conn();
    test::Finanzdaten f(c);
    f.beleg("OUTGOING_INVOICE", "2024-05-02", 11900);
    f.beleg("OUTGOING_INVOICE", util::heute_iso(), 5000);
    c.commit();
  }
  EXPECT_EQ(post("/einstellungen/zahlungen", R"({"zahlungen": {"stichtag": "2025-01-01"}})").status, 200);
  auto z = Json::parse(get("/uebersicht").body)["zahlungen"];
  EXPECT_EQ(z["ruhende"], 1);
  EXPECT_EQ(z["ruhesatz"], "1 ruhende Rechnung zählt nicht mit.");
  EXPECT_EQ(z["forderungen"]["offen"], 5000);
  z = Json::parse(get("/uebersicht?ruhende=1").body)["zahlungen"];
  EXPECT_EQ(z["ruhende"], 0);
  EXPECT_EQ(z["ruhesatz"], "Ruhende Rechnungen sind eingerechnet.");
  EXPECT_EQ(z["forderungen"]["offen"], 16900);
}

// Waiting means waiting for the next run: a document in the trash or one a
// queue decision holds back is not counted.
TEST_F(PlanServer, TheRunStateCountsOnlyDocumentsThatWaitForARun) {
  {
    auto c = conn();
    auto dokument = [&](const std::string& n) {
      c.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
                "VALUES (?, ?, ?, ?, 100, '2026-01-01T00:00:00', 'PENDING')",
                {"sha-" + n, n + ".pdf", "dokumente/" + n + ".pdf", "/quelle/" + n + ".pdf"});
      return c.last_insert_rowid();
    };
    dokument("wartet");
    dokument("wartet-auch");
    c.execute("UPDATE documents SET deleted_at = '2026-01-02T00:00:00' WHERE id = ?", {dokument("papierkorb")});
    c.execute("INSERT INTO warteschlangen_entscheidungen (pfad) VALUES ('/quelle/alt')");
    c.execute("UPDATE documents SET zurueckgestellt = ? WHERE id = ?", {c.last_insert_rowid(), dokument("zurueck")});
    c.commit();
  }
  EXPECT_EQ(Json::parse(get("/uebersicht/lauf?knapp=1").body)["lauf"]["offen"], 2);
}

TEST_F(PlanServer, RunStateRoutesPauseAndStart) {
  auto l = Json::parse(get("/uebersicht/lauf?knapp=1").body);
  EXPECT_FALSE(l.contains("zahlen"));
  EXPECT_EQ(l["lauf"]["laeuft"], false);
  EXPECT_TRUE(l["einrichtung"].contains("laeuft"));
  EXPECT_TRUE(l["lauf"].contains("einstellungen"));

  EXPECT_EQ(Json::parse(post("/uebersicht/pause", R"({"an": 1})").body)["lauf"]["pausiert"], true);
  // Starting needs the consent to processing; while paused nothing starts.
  EXPECT_EQ(post("/uebersicht/verarbeiten", "{}").status, 403);
  util::write_atomic(dir / "config.toml",
                     "[netz]\nport = 8000\n[datenschutz]\nzustimmung = \"2026-01-02T10:00:00\"\nfassung = 1\n");
  auto v = Json::parse(post("/uebersicht/verarbeiten", "{}").body);
  EXPECT_EQ(v["lauf"]["laeuft"], false);
  EXPECT_FALSE(v.contains("meldung"));
  EXPECT_FALSE(laufsperre::lauf_aktiv());
  EXPECT_EQ(Json::parse(post("/uebersicht/pause", R"({"an": ""})").body)["lauf"]["pausiert"], false);
  laufsperre::pausieren(false);

  auto u = Json::parse(get("/uebersicht").body);
  EXPECT_TRUE(u["probleme"].is_array());
  EXPECT_TRUE(u["einrichtung"].contains("prozent"));
  EXPECT_EQ(u["lauf"]["pausiert"], false);
}

}  // namespace
}  // namespace fendrel::api
