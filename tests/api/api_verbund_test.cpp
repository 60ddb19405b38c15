// The device-group page: its page state, the sentences of its write routes,
// and what joining refuses before any network call.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/spake2.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "federation/finanzgeraete.hpp"
#include "fendrel/rechnungen/stand.hpp"
#include "rechnungen/muster.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::web {
namespace {

using test_api::Server;

// A partner "Laptop" in the device table, as pairing leaves it.
void laptop_eintragen(const std::filesystem::path& dir) {
  auto c = db::connect(config::load_settings(dir).db_path());
  c.execute("INSERT INTO verbund_geraete (kennung, name) VALUES ('geraet-c', 'Laptop')");
  c.commit();
}

std::filesystem::path mit_port(const test::TempDir& dir) {
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  return dir.path();
}

// A set-up data folder with its server.
struct Eingerichtet {
  test::Umgebungsvariable pw{"FENDREL_MASTER_PASSWORD", "test-hauptpasswort"};
  test::TempDir dir;
  Server s{mit_port(dir)};
  Eingerichtet() { s.get_json("/api/verbund"); }  // sets the data folder up
};

// ... and the partner "Laptop".
struct MitPartner : Eingerichtet {
  MitPartner() { laptop_eintragen(dir.path()); }
};

TEST(ApiVerbund, BeforeTheSetUpTheSyncDisplayIsEmptyAndThePageRefuses) {
  test::TempDir dir;
  Server s(dir.path());
  auto lage = s.get_json("/api/verbund/lage");
  EXPECT_EQ(lage, (util::Json{{"partner", util::Json::array()},
                              {"lauf", nullptr},
                              {"abstimmung", 0},
                              {"letzter_lauf", nullptr},
                              {"wartend", util::Json::array()}}));
  s.get_json("/api/verbund", 409);
  EXPECT_EQ(s.get_json("/api/verbund/offene-anfrage")["anfrage"], nullptr);
}

TEST(ApiVerbund, NameCodeJoinAndLeaveAnswerTheirSentences) {
  test::Umgebungsvariable pw("FENDREL_MASTER_PASSWORD", "test-hauptpasswort");
  verbund::kopplung_zuruecksetzen();
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  auto j = s.get_json("/api/verbund");
  EXPECT_EQ(j["ich"]["im_verbund"], false);
  EXPECT_EQ(j["code"], nullptr);
  EXPECT_EQ(j["ich"]["kennung"].get<std::string>().size(), 12u);

  EXPECT_EQ(s.post_json("/api/verbund/name", {{"name", "  "}}, 422)["detail"], "Der Name ist leer.");
  j = s.post_json("/api/verbund/name", {{"name", " Büro "}});
  EXPECT_EQ(j["meldung"], "Name gemerkt.");
  EXPECT_EQ(j["ich"]["name"], "Büro");

  const auto erster = s.post_json("/api/verbund/code", util::Json::object())["code"];
  const auto zweiter = s.post_json("/api/verbund/code", util::Json::object());
  EXPECT_EQ(zweiter["meldung"], "Der Code gilt zehn Minuten und genau einmal.");
  EXPECT_EQ(zweiter["code"]["minuten"], 10);
  EXPECT_EQ(verbund::offener_code()->ziffern, zweiter["code"]["ziffern"]);  // only the second is valid

  struct Fall {
    std::string adresse, satz;
  };
  for (const auto& f : {Fall{"", "Die Adresse fehlt."},
                        Fall{"http://10.0.0.2:8000", "Bitte die Adresse mit https:// angeben; der Verbund spricht nur verschlüsselt."},
                        // the refused connection in the page's words, not the transfer library's
                        Fall{"127.0.0.1:1/", "https://127.0.0.1:1 ist nicht erreichbar (keine Verbindung)."}}) {
    auto a = s.post_json("/api/verbund/beitreten", {{"adresse", f.adresse}, {"code", "123456"}}, 422);
    EXPECT_EQ(a["detail"].get<std::string>().rfind(f.satz, 0), 0u) << a.dump();
  }
  EXPECT_EQ(s.get_json("/api/verbund")["ich"]["im_verbund"], false);

  j = s.post_json("/api/verbund/entkoppeln", {{"kennung", "unbekannt"}});
  EXPECT_EQ(j["meldung"], "Gerät entkoppelt. Die Belege bleiben auf beiden Seiten.");
  j = s.post_json("/api/verbund/verlassen", util::Json::object());
  EXPECT_EQ(j["meldung"], "Verbund verlassen. Die Belege bleiben.");
  EXPECT_TRUE(j["partner"].empty());

  auto f = s.post_json("/api/verbund/verbinden", {{"kennung", "niemand"}, {"code", "123456"}}, 422);
  EXPECT_EQ(f["detail"], "Dieser Rechner meldet sich gerade nicht im Netzwerk. Ist fendrel dort geöffnet?");
  EXPECT_EQ(s.get_json("/api/verbund/anfragen/abc?kennung=niemand")["status"], "unbekannt");
  verbund::kopplung_zuruecksetzen();
}

TEST(ApiVerbund, TheReportListsReplacedValuesAndBringsOneBack) {
  Eingerichtet g;
  auto& s = g.s;
  auto& dir = g.dir;
  {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    db::register_document(c, "sha-x", "x.pdf", "dokumente/x.pdf", "/q/x.pdf", 10, "2024-01-01T00:00:00");
    c.execute("INSERT INTO verbund_ersetzt (lauf, tabelle, schluessel, feld, alt_json, neu_json, neu_zeit, neu_geraet) "
              "VALUES ('2024-05-01T10:00:00.000', 'dokument', 'sha-x', 'beleg_art', '\"KEIN_BELEG\"', '\"BELEG\"', "
              "'2024-05-01T09:00:00.000', 'geraet-a')");
    c.commit();
  }
  auto b = s.get_json("/api/verbund/bericht");
  EXPECT_EQ(b["tage"], 90);
  EXPECT_EQ(b["lauf"], "");
  ASSERT_EQ(b["zeilen"].size(), 1u);
  EXPECT_EQ(b["zeilen"][0]["alt_text"], "Kein Beleg");
  EXPECT_EQ(b["laeufe"][0]["anzahl"], 1);
  const auto id = b["zeilen"][0]["id"].get<std::int64_t>();
  auto z = s.post_json("/api/verbund/zurueckholen", {{"id", std::to_string(id)}, {"lauf", "2024-05-01T10:00:00.000"}});
  EXPECT_EQ(z["meldung"], "„Belegart“ zurückgeholt: steht wieder auf „Kein Beleg“.");
  EXPECT_EQ(z["lauf"], "2024-05-01T10:00:00.000");
  EXPECT_EQ(z["zeilen"][0]["zurueck"], 1);
  EXPECT_EQ(s.post_json("/api/verbund/zurueckholen", {{"id", "999"}})["meldung"], "Nichts zurückgeholt.");
  EXPECT_EQ(s.get_json("/api/verbund/bericht?lauf=andere")["zeilen"].size(), 0u);
}

TEST(ApiVerbund, TheSyncDisplayCountsAPartnersWaitingFinanceChanges) {
  Eingerichtet g;
  auto& s = g.s;
  auto& dir = g.dir;
  const std::string beleg(64, 'b');
  const util::Json wert = {{"status", "PAID"}, {"nutzung", "betrieblich"}};
  const std::string entscheidung(32, '7');
  const util::Json record = {{"art", "beleg"},
                             {"key", beleg},
                             {"wert", wert},
                             {"basis", nullptr},
                             {"entscheidung", entscheidung},
                             {"revision", finanzrelationen::revision("beleg", beleg, nullptr, entscheidung, wert)},
                             {"geschichte", util::Json::array()}};
  {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    c.execute("INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet) "
              "VALUES ('finanzrelation', ?, 'zustand', ?, '2024-05-01T10:00:00.000', 1, 'geraet-c', 0)",
              {std::string(32, 'a'), journal::json_text({{"format", 1}, {"objekte", util::Json::array({record})}})});
    c.commit();
  }
  // without partners nothing is counted
  EXPECT_EQ(s.get_json("/api/verbund/lage")["abstimmung"], 0);
  laptop_eintragen(dir.path());
  auto lage = s.get_json("/api/verbund/lage");
  EXPECT_EQ(lage["partner"][0]["name"], "Laptop");
  EXPECT_EQ(lage["partner"][0]["erreichbar"], false);
  EXPECT_EQ(lage["abstimmung"], 1);

  // What waits here, by kind and reason, with the device it came from.
  {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    db::register_document(c, "sha-weg", "weg.pdf", "dokumente/weg.pdf", "/q/weg.pdf", 10, "2024-01-01T00:00:00");
    c.execute("UPDATE documents SET deleted_at = '2024-05-01T00:00:00' WHERE sha256 = 'sha-weg'");
    int zaehler = 1;
    for (const auto& [tabelle, schluessel, feld, wert] :
         std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
             {"dokument", "sha-fehlt", "kategorie", "\"UNTERLAGE\""},
             {"dokument", "sha-fehlt2", "kategorie", "\"UNTERLAGE\""},
             {"dokument", "sha-weg", "kategorie", "\"UNTERLAGE\""},
             {"buchung", "DE02120300000000202051#" + std::string(32, 'c'), "beleg", "\"sha-weg\""}})
      c.execute("INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet) "
                "VALUES (?, ?, ?, ?, ?, ?, 'geraet-c', 0)",
                {tabelle, schluessel, feld, wert, "2024-05-01T10:00:0" + std::to_string(zaehler) + ".000", ++zaehler});
    c.commit();
  }
  lage = s.get_json("/api/verbund/lage");
  struct Fall {
    const char* art;
    const char* grund;
    int anzahl;
    const char* seit;
  };
  const Fall faelle[] = {
      {"Zahlungen und Finanzstand",
       "Ein Beleg, ein Konto oder eine Kontobewegung dazu ist auf diesem Gerät noch nicht angekommen.", 1,
       "2024-05-01T10:00:00.000"},
      {"Kategorie", "Der Beleg ist auf diesem Gerät noch nicht angekommen.", 2, "2024-05-01T10:00:01.000"},
      {"Kategorie", "Der Beleg liegt auf diesem Gerät im Papierkorb.", 1, "2024-05-01T10:00:03.000"},
      {"Zuordnungen von Kontobewegungen",
       "Ein Beleg, ein Konto oder eine Kontobewegung dazu ist auf diesem Gerät noch nicht angekommen.", 1,
       "2024-05-01T10:00:04.000"},
  };
  const auto& wartend = lage["wartend"];
  ASSERT_EQ(wartend.size(), std::size(faelle)) << wartend.dump();
  for (std::size_t i = 0; i < std::size(faelle); ++i) {
    SCOPED_TRACE(faelle[i].grund);
    EXPECT_EQ(wartend[i]["art"], faelle[i].art);
    EXPECT_EQ(wartend[i]["grund"], faelle[i].grund);
    EXPECT_EQ(wartend[i]["anzahl"], faelle[i].anzahl);
    EXPECT_EQ(wartend[i]["seit"], faelle[i].seit);
    EXPECT_EQ(wartend[i]["geraete"], util::Json::array({"Laptop"}));
  }
  // Asked again at the same data state, the kept answer is the same text.
  EXPECT_EQ(test::http_get(s.url("/api/verbund/lage")).body, test::http_get(s.url("/api/verbund/lage")).body);
}

// "Jetzt abgleichen" runs the same recorded run as the scheduler: a job row
// with its trigger and summary, which the page shows as the last run.
TEST(ApiVerbund, ARunStartedByHandIsRecordedLikeAScheduledOne) {
  MitPartner g;
  auto& s = g.s;
  auto& dir = g.dir;
  const auto a = s.post("/verbund/abgleichen", "");
  ASSERT_EQ(a.status, 303) << a.body;
  EXPECT_NE(a.header("location").find("fehler="), std::string::npos) << a.header("location");
  auto c = db::connect(config::load_settings(dir.path()).db_path());
  auto job = c.query_one("SELECT \"trigger\", status, summary FROM jobs WHERE kind = 'verbund'");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)[0].as_text(), "manual");
  EXPECT_EQ((*job)[1].as_text(), "DONE");
  const auto summe = util::loads((*job)[2].as_text());
  EXPECT_EQ(summe["partner"], 1);
  EXPECT_EQ(summe["nicht_erreichbar"], 1);
  EXPECT_EQ(summe["meldungen"], util::Json::array({"Laptop: keine Adresse hinterlegt"}));
  const auto lauf = s.get_json("/api/verbund/lage")["letzter_lauf"];
  EXPECT_EQ(lauf["nicht_erreichbar"], 1);
  EXPECT_FALSE(lauf["wann"].get<std::string>().empty());
  EXPECT_EQ(s.get_json("/api/verbund")["letzter_lauf"], lauf);
}

TEST(ApiVerbund, PeerRoutesWantTheGroupSecretAndAJournalPageIsCapped) {
  test::Umgebungsvariable pw("FENDREL_MASTER_PASSWORD", "test-hauptpasswort");
  test::TempDir dir;
  Server s(dir.path());
  for (const char* pfad : {"/verbund/hallo", "/verbund/pruefsummen", "/verbund/vermerke", "/verbund/journal",
                           "/verbund/beleg/abc"}) {
    auto a = test::http_get(s.url(pfad));
    EXPECT_EQ(a.status, 403) << pfad;
    EXPECT_EQ(util::loads(a.body)["fehler"], "Kein Verbundmitglied");
  }
  const auto g = verbund::geheimnis(dir.path());
  const std::vector<std::string> kopf = {"X-Fendrel-Verbund: " + g};
  auto hallo = util::loads(test::http_get(s.url("/verbund/hallo"), kopf).body);
  EXPECT_EQ(hallo["kennung"], verbund::selbst(dir.path()).kennung);
  EXPECT_EQ(hallo["utc"].get<std::string>().size(), 19u);
  EXPECT_EQ(test::http_get(s.url("/verbund/journal?nach=x"), kopf).status, 422);
  EXPECT_EQ(test::http_get(s.url("/verbund/journal?nach=0&grenze=5000"), kopf).status, 200);
  EXPECT_EQ(test::http_get(s.url("/verbund/beleg/" + std::string(64, 'a')), kopf).status, 404);
  // Pairing without an own authority is refused, and a join request too.
  EXPECT_EQ(s.post("/verbund/koppeln/start", R"({"pake": "00"})").status, 400);
  auto anfrage = s.post("/verbund/anfrage", R"({"kennung": "geraet-a"})");
  EXPECT_EQ(anfrage.status, 409);
  EXPECT_EQ(util::loads(anfrage.body)["fehler"], "nicht_bereit");
}


// The note of a partner too old for some invoices: shown on the device-group
// page, kept while the partner pulls without announcing the capability,
// cleared once it announces it.
TEST(ApiVerbund, AJournalPullKeepsOrClearsTheCapabilityNote) {
  MitPartner mit;
  auto& s = mit.s;
  auto& dir = mit.dir;
  const std::string notiz = R"({"geraet-c":["ST-2026-0001","ST-2026-0003"]})";
  util::write_atomic(dir / "verbund-veraltet.json", notiz);
  const auto partner = s.get_json("/api/verbund")["partner"];
  ASSERT_EQ(partner.size(), 1u);
  EXPECT_EQ(partner[0]["aktualisieren"], util::Json({"ST-2026-0001", "ST-2026-0003"}));

  const std::string g = "X-Fendrel-Verbund: " + verbund::geheimnis(dir.path());
  // Without the device header nothing is noted; without the capability the note stays.
  for (const auto& kopf : std::vector<std::vector<std::string>>{{g}, {g, "X-Fendrel-Geraet: geraet-c"},
                                                                {g, "X-Fendrel-Faehig: steuer_fest"}}) {
    EXPECT_EQ(test::http_get(s.url("/verbund/journal?nach=0"), kopf).status, 200);
    EXPECT_EQ(util::read_file(dir / "verbund-veraltet.json"), notiz);
  }
  EXPECT_EQ(test::http_get(s.url("/verbund/journal?nach=0"),
                           {g, "X-Fendrel-Geraet: geraet-c", "X-Fendrel-Faehig: anderes,steuer_fest"})
                .status,
            200);
  EXPECT_EQ(util::read_file(dir / "verbund-veraltet.json"), "{}");
  EXPECT_EQ(s.get_json("/api/verbund")["partner"][0]["aktualisieren"], util::Json::array());
}

// What waits to be sent: the rows of other devices a partner has not yet
// fetched here, known once it pulled a page.
TEST(ApiVerbund, EachPartnerShowsHowManyEntriesItHasYetToFetch) {
  MitPartner mit;
  auto& s = mit.s;
  {
    auto c = db::connect(config::load_settings(mit.dir.path()).db_path());
    // rows 1 to 5: four of this device, the third one the partner's own
    for (int i = 1; i <= 5; ++i)
      c.execute("INSERT INTO verbund_journal (id, tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet) "
                "VALUES (?, 'dokument', ?, 'kategorie', '\"BELEG\"', ?, ?, ?)",
                {i, "sha-" + std::to_string(i), "2024-05-01T10:00:0" + std::to_string(i) + ".000", i,
                 std::string(i == 3 ? "geraet-c" : "geraet-hier")});
    c.commit();
  }
  auto abzuholen = [&] { return s.get_json("/api/verbund/lage")["partner"][0]["abzuholen"]; };
  EXPECT_EQ(abzuholen(), nullptr);
  const std::vector<std::string> kopf = {"X-Fendrel-Verbund: " + verbund::geheimnis(mit.dir.path()),
                                         "X-Fendrel-Geraet: geraet-c"};

  ASSERT_EQ(test::http_get(s.url("/verbund/journal?nach=0&grenze=2"), kopf).status, 200);
  // fetched rows 1 and 2; of rows 3 to 5 the partner's own row 3 does not count: 2
  EXPECT_EQ(abzuholen(), 2);
  // a page asked for again from the start moves nothing back
  ASSERT_EQ(test::http_get(s.url("/verbund/journal?nach=0&grenze=1"), kopf).status, 200);
  EXPECT_EQ(abzuholen(), 2);
  ASSERT_EQ(test::http_get(s.url("/verbund/journal?nach=2"), kopf).status, 200);
  EXPECT_EQ(abzuholen(), 0);
}

// A cancellation whose fixed tax is a cent off the own rounding of base ×
// rate is noted for a caller that does not announce the capability; one
// whose fixed tax equals that rounding is not (an older device computes it).
TEST(ApiVerbund, AJournalPullNotesCancellationsAnOlderPartnerWouldRecompute) {
  using rechnungen::muster::d;
  Eingerichtet g;
  auto& s = g.s;
  auto& dir = g.dir;
  const auto& vorlage = rechnungen::muster::FAELLE().at("teilstorno-rest");
  auto stand_mit = [&](const util::Decimal& cent_daneben) {
    auto f = vorlage.felder();
    f.steuer_fest.clear();
    for (const auto& g : vorlage.steuergruppen())  // own rounding: round(base × rate / 100) to the cent
      f.steuer_fest.push_back({g.satz, rechnungen::runden(g.basis * g.satz * d("0.01")) +
                                           (f.steuer_fest.empty() ? cent_daneben : d("0"))});
    return rechnungen::stand::einfrieren(rechnungen::Rechnung(f));
  };
  {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    for (const auto& [nummer, daneben] : std::vector<std::pair<std::string, util::Decimal>>{{"ST-2026-0007", d("0.01")},
                                                                                      {"ST-2026-0008", d("0")}})
      journal::schreibe_kasse(c, "rechnung", "g-" + nummer,
                              util::Json{{"wurzel", "g-" + nummer},
                                         {"objekte", util::Json::array({{{"daten", {{"nummer", nummer},
                                                                                    {"stand", stand_mit(daneben)}}}}})},
                                         {"fehlt", util::Json::array()}});
    c.commit();
  }
  const std::vector<std::string> kopf = {"X-Fendrel-Verbund: " + verbund::geheimnis(dir.path()),
                                         "X-Fendrel-Geraet: geraet-c"};
  EXPECT_EQ(test::http_get(s.url("/verbund/journal?nach=0"), kopf).status, 200);
  EXPECT_EQ(util::loads(util::read_file(dir / "verbund-veraltet.json")),
            util::Json({{"geraet-c", util::Json::array({"ST-2026-0007"})}}));
}

// Every route family has its body limit, checked from the head, and every
// JSON body is read with the nesting bound: the peer routes before any
// pairing state is looked at, the page's routes before the handler.
TEST(ApiVerbund, DeepAndLargeBodiesAreRefusedOnEveryRouteFamily) {
  test::TempDir dir;
  Server s(dir.path());
  // 100,000 deep to the page's routes; a peer body of 64 KiB holds 30,000 at most.
  const std::string tief = std::string(100000, '[') + std::string(100000, ']');
  const std::string peer_tief = std::string(30000, '[') + std::string(30000, ']');
  const std::string gross = "{\"x\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  const std::string peer_gross = "{\"kennung\": \"" + std::string(70 * 1024, 'a') + "\"}";
  struct Fall {
    std::string pfad, body;
    int status;
  };
  for (const auto& f : std::vector<Fall>{{"/verbund/anfrage", peer_gross, 413},
                                         {"/verbund/koppeln/start", peer_gross, 413},
                                         {"/verbund/koppeln/ende", gross, 413},
                                         {"/verbund/koppeln/start", peer_tief, 400},
                                         {"/verbund/koppeln/ende", peer_tief, 403},
                                         {"/verbund/anfrage", tief, 413},
                                         {"/api/hinweise/aus", gross, 413},
                                         {"/api/hinweise/aus", tief, 422},
                                         {"/abmelden", gross, 413}}) {
    auto a = s.post(f.pfad, f.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, f.status) << f.pfad << " " << f.body.size() << ": " << a.body.substr(0, 200);
  }
  EXPECT_EQ(test::http_get(s.url("/gesundheit")).status, 200);
}

TEST(ApiVerbund, ConflictsAreListedAndDecidedWithStaleAndRefusedChoicesAnswered409) {
  test::TempDir leer;
  {
    Server s(leer.path());
    EXPECT_EQ(s.get_json("/api/verbund/konflikte"), (util::Json{{"ich", ""}, {"konflikte", util::Json::array()}}));
    s.post_json("/api/verbund/konflikte/entscheiden", {{"id", "1"}, {"wahl", "eigen"}, {"token", "x"}}, 409);
  }
  Eingerichtet g;
  auto& s = g.s;
  auto& dir = g.dir;
  const auto pfad = config::load_settings(dir.path()).db_path();
  // the partner sets the invoice to SUBMITTED, this device to DONE
  test::Finanzgeraet partner(dir / "partner.sqlite", "geraet-a");
  partner.bestuecken();
  const auto fremd = partner.aendern(partner.alles(), [](db::Connection& c) {
    c.execute("UPDATE documents SET workflow_status = 'SUBMITTED'");
  });
  std::int64_t zeile = 0;
  {
    std::string eigene_kennung;
    {
      auto c = db::connect(pfad);
      eigene_kennung = journal::geraet(c);
    }
    test::Finanzgeraet hier(pfad, eigene_kennung);
    hier.bestuecken();
    hier.aendern(hier.alles(), [](db::Connection& c) { c.execute("UPDATE documents SET workflow_status = 'DONE'"); });
    ASSERT_FALSE(hier.zustellen(fremd.first, fremd.second, "geraet-a"));
    zeile = hier.zeile;
    hier.conn.execute("UPDATE documents SET deleted_at = '2026-02-01T00:00:00'");
    hier.conn.commit();
  }
  auto lage = s.get_json("/api/verbund/konflikte");
  EXPECT_EQ(lage["ich"], verbund::selbst(dir.path()).name);
  ASSERT_EQ(lage["konflikte"].size(), 1u);
  EXPECT_EQ(lage["konflikte"][0]["id"], zeile);
  const auto token = lage["konflikte"][0]["token"].get<std::string>();
  const auto id = std::to_string(zeile);

  // the partner's version of a document in the trash here cannot be taken over
  auto nein = s.post_json("/api/verbund/konflikte/entscheiden", {{"id", id}, {"wahl", "fremd"}, {"token", token}}, 409);
  EXPECT_EQ(nein["detail"], "Diese Fassung lässt sich hier nicht direkt übernehmen.");
  EXPECT_EQ(nein["konflikte"].size(), 1u);
  {
    auto c = db::connect(pfad);
    c.execute("UPDATE documents SET deleted_at = NULL");
    c.commit();
  }
  auto alt = s.post_json("/api/verbund/konflikte/entscheiden", {{"id", id}, {"wahl", "fremd"}, {"token", "alt"}}, 409);
  EXPECT_EQ(alt["detail"], "Inzwischen hat sich etwas geändert. Die Ansicht ist neu geladen.");
  s.post_json("/api/verbund/konflikte/entscheiden", {{"id", id}, {"wahl", "beide"}, {"token", token}}, 422);

  // taking the partner's version applies it and brings the sidecars up to date
  auto ja = s.post_json("/api/verbund/konflikte/entscheiden", {{"id", id}, {"wahl", "fremd"}, {"token", token}});
  EXPECT_TRUE(ja["konflikte"].empty());
  auto c = db::connect(pfad);
  EXPECT_EQ(c.scalar("SELECT workflow_status FROM documents").as_text(), "SUBMITTED");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM finanzrelationen_sidecar").as_int(), 0);
  s.post_json("/api/verbund/konflikte/entscheiden", {{"id", id}, {"wahl", "eigen"}, {"token", token}}, 409);
}


// ---- pairing through the host's two peer routes ---------------------------------------------

// What a guest typing `code` gets from the host's start and end calls.
struct Gastversuch {
  long start = 0, ende = 0;
  util::Json antwort, ende_antwort;
  bool beweis_passt = false;  // the host's proof fits the typed code
};

Gastversuch koppeln_als_gast(const Server& s, const std::string& code, const std::string& kennung,
                             const std::function<void()>& vor_dem_ende = {}) {
  Gastversuch g;
  spake2::Austausch a(spake2::Seite::a, code, verbund::PAKE_GAST, verbund::PAKE_GASTGEBER);
  auto r = s.post("/verbund/koppeln/start",
                  util::Json{{"pake", util::to_hex(a.nachricht())}, {"kennung", kennung}, {"name", kennung}}.dump());
  g.start = r.status;
  g.antwort = util::Json::parse(r.body);
  if (r.status != 200) {
    if (vor_dem_ende) vor_dem_ende();  // a guest waiting beside this one goes on
    return g;
  }
  std::string pake;
  const auto hex = g.antwort["pake"].get<std::string>();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    pake.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const auto schluessel = a.abschliessen(pake).value_or("");
  g.beweis_passt = verbund::gast_beweis_pruefen(schluessel, g.antwort, kennung);
  if (vor_dem_ende) vor_dem_ende();
  // A guest whose check failed would stop here; a stranger tries the end call anyway.
  const auto sitzung = g.antwort["sitzung"].get<std::string>();
  auto e = s.post("/verbund/koppeln/ende",
                  util::Json{{"sitzung", sitzung},
                             {"kennung", kennung},
                             {"beweis", verbund::gast_beweis(schluessel, sitzung, kennung)}}
                      .dump());
  g.ende = e.status;
  g.ende_antwort = util::Json::parse(e.body);
  return g;
}

// A set-up host with its own authority, so that its pairing routes answer.
struct Gastgeber : Eingerichtet {
  Gastgeber() {
    verbund::kopplung_zuruecksetzen();
    netz::erzeuge(dir.path());
  }
  ~Gastgeber() {
    verbund::uhr_setzen(nullptr);
    verbund::kopplung_zuruecksetzen();
  }
  std::string code() const { return s.post_json("/api/verbund/code", util::Json::object())["code"]["ziffern"]; }
  std::vector<std::string> geraete() const {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    std::vector<std::string> k;
    for (const auto& z : c.query("SELECT kennung FROM verbund_geraete ORDER BY kennung")) k.push_back(z[0].as_text());
    return k;
  }
};

const util::Json ABGELEHNT = {{"fehler", "Der Code stimmt nicht oder ist abgelaufen."}};

// Two guests that typed the shown code start at the same moment: both
// starts are answered and both host proofs fit, but only one end call gets
// the group secret and only that guest stands in the host's device table.
TEST(ApiVerbund, OneShownCodePairsExactlyOneOfTwoGuestsStartingTogether) {
  Gastgeber h;
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 zufall(seed);
  std::vector<std::string> gekoppelt;
  for (int runde = 0; runde < 50; ++runde) {
    verbund::kopplung_zuruecksetzen();  // the rounds' starts stay below the per-minute bound
    const auto code = h.code();
    const std::string kennung[2] = {"gast-" + std::to_string(runde) + "-a", "gast-" + std::to_string(runde) + "-b"};
    const std::chrono::microseconds verzug[2] = {std::chrono::microseconds(zufall() % 400),
                                                 std::chrono::microseconds(zufall() % 400)};
    Gastversuch g[2];
    // Both start together, and both have their answer before either ends.
    std::latch los(2), gestartet(2);
    std::thread faeden[2];
    for (int i = 0; i < 2; ++i)
      faeden[i] = std::thread([&, i] {
        los.arrive_and_wait();
        g[i] = koppeln_als_gast(h.s, code, kennung[i], [&] {
          gestartet.arrive_and_wait();
          std::this_thread::sleep_for(verzug[i]);
        });
      });
    for (auto& f : faeden) f.join();
    ASSERT_EQ(g[0].start, 200) << "round " << runde << " " << g[0].antwort;
    ASSERT_EQ(g[1].start, 200) << "round " << runde << " " << g[1].antwort;
    EXPECT_TRUE(g[0].beweis_passt && g[1].beweis_passt) << "round " << runde;
    const int erfolge = (g[0].ende == 200) + (g[1].ende == 200);
    ASSERT_EQ(erfolge, 1) << "round " << runde << ": " << g[0].ende << " " << g[1].ende;
    const int sieger = g[0].ende == 200 ? 0 : 1;
    EXPECT_EQ(g[sieger].ende_antwort["geheimnis"], verbund::geheimnis(h.dir.path()));
    EXPECT_EQ(g[1 - sieger].ende, 403);
    EXPECT_EQ(g[1 - sieger].ende_antwort, ABGELEHNT);
    gekoppelt.push_back(kennung[sieger]);
  }
  std::sort(gekoppelt.begin(), gekoppelt.end());
  auto geraete = h.geraete();
  geraete.erase(std::remove_if(geraete.begin(), geraete.end(), [](const auto& k) { return k.rfind("gast-", 0) != 0; }),
                geraete.end());
  EXPECT_EQ(geraete, gekoppelt);
}

// A start cannot tell whether a code is open: without one, with a wrong
// guess and after the code was used up the answer has the form of a right
// one and the end call gets the same refusal; a malformed message is
// refused alike in every state. The page tells the owner when wrong starts
// used a code up, until a new code is shown or a device pairs from it.
TEST(ApiVerbund, AStartAnswersAlikeWhetherACodeIsOpenAndThePageTellsAUsedUpCode) {
  Gastgeber h;
  auto schluessel_von = [](const util::Json& j) {
    std::vector<std::string> k;
    for (const auto& [name, wert] : j.items()) k.push_back(name + ":" + std::string(wert.type_name()));
    return k;
  };
  auto falsch = [](const std::string& code) { return code == "000000" ? std::string("111111") : std::string("000000"); };
  const auto kaputt = util::Json{{"pake", std::string(64, '0')}, {"kennung", "x"}}.dump();

  // The form of a right answer, from a code paired at once.
  const auto richtig = koppeln_als_gast(h.s, h.code(), "gast-richtig");
  ASSERT_EQ(richtig.start, 200);
  ASSERT_TRUE(richtig.beweis_passt);
  ASSERT_EQ(richtig.ende, 200);
  EXPECT_FALSE(h.s.get_json("/api/verbund")["code_verbrannt"]);

  struct Fall {
    const char* lage;
    int falsche_vorher;  // -1: no code shown
  };
  for (const auto& f : {Fall{"kein Code", -1}, Fall{"Code offen, falsch geraten", 0}, Fall{"Code verbraucht", 3}}) {
    SCOPED_TRACE(f.lage);
    verbund::kopplung_zuruecksetzen();
    std::string code = "123456";
    if (f.falsche_vorher >= 0) code = h.code();
    for (int i = 0; i < f.falsche_vorher; ++i) koppeln_als_gast(h.s, falsch(code), "fremd-" + std::to_string(i));
    EXPECT_EQ(h.s.post("/verbund/koppeln/start", kaputt).status, 403);
    const auto g = koppeln_als_gast(h.s, f.falsche_vorher == 3 ? code : falsch(code), "fremd");
    EXPECT_EQ(g.start, 200) << g.antwort;
    EXPECT_EQ(schluessel_von(g.antwort), schluessel_von(richtig.antwort));
    for (const char* k : {"sitzung", "pake", "beweis"})
      EXPECT_EQ(g.antwort[k].get<std::string>().size(), richtig.antwort[k].get<std::string>().size()) << k;
    EXPECT_FALSE(g.beweis_passt);
    EXPECT_EQ(g.ende, 403);
    EXPECT_EQ(g.ende_antwort, ABGELEHNT);
  }

  // Three wrong starts use the code up; the page and its regular look say so.
  EXPECT_EQ(h.geraete(), (std::vector<std::string>{"gast-richtig"}));
  auto seite = h.s.get_json("/api/verbund");
  EXPECT_EQ(seite["code"], nullptr);
  EXPECT_EQ(seite["code_verbrannt"], true);
  EXPECT_EQ(h.s.get_json("/api/verbund/lage")["code_verbrannt"], true);
  // A minute later the starts of this sender are counted afresh.
  const auto spaeter = verbund::Uhr::now() + std::chrono::seconds(verbund::VERSUCH_FENSTER_SEKUNDEN + 1);
  verbund::uhr_setzen([spaeter] { return spaeter; });
  const auto neuer = h.code();
  seite = h.s.get_json("/api/verbund");
  EXPECT_EQ(seite["code"]["ziffern"], neuer);
  EXPECT_EQ(seite["code_verbrannt"], false);
  EXPECT_EQ(h.s.get_json("/api/verbund/lage")["code"]["ziffern"], neuer);
  // Two wrong starts and the right third one: the code is gone, but it paired a device.
  for (int i = 0; i < 2; ++i) koppeln_als_gast(h.s, falsch(neuer), "fremd-" + std::to_string(i));
  const auto dritter = koppeln_als_gast(h.s, neuer, "gast-dritter");
  EXPECT_EQ(dritter.ende, 200) << dritter.start << " " << dritter.antwort;
  seite = h.s.get_json("/api/verbund");
  EXPECT_EQ(seite["code"], nullptr);
  EXPECT_EQ(seite["code_verbrannt"], false);
}

}  // namespace
}  // namespace fendrel::web
