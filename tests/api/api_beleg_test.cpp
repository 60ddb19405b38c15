// The /api router against a live server on 127.0.0.1: the frame routes, the
// error answers and the page of one document, with a document that the real
// program read through the fake model service.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzrelationen.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/finance/reminders.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "fendrel/api/api.hpp"
#include "fendrel/api/api_rahmen.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "api/api_server.hpp"

namespace fendrel::api {
namespace {

using web::test_api::Server;

namespace fs = std::filesystem;
using util::Json;

// ---- the frame and its error answers ----------------------------------------------

TEST(ApiRahmen, ErrorShapesAndTheChainsOrder) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  // One request and its expected answer. The cases run one after the other against the same
  // server, so a case that changes something belongs at the end.
  struct Fall {
    std::string methode, pfad, body;
    std::vector<std::string> kopf;
    long status;
    Json antwort;  // null: only the status is checked
  };
  const std::string zustimmung =
      "fendrel verarbeitet eigene Belege erst nach Ihrer Zustimmung. Sie steht unter Einstellungen.";
  // The data directory holds no document. Malformed bodies for document 1 still give 422 and not
  // 404, so the body is checked before the document is looked up. Rereading document 99 likewise
  // answers with its sentence whether or not the document exists.
  const std::vector<Fall> faelle = {
      // consent is checked before the host: a foreign host still learns only the refusal of consent
      {"POST", "/api/hochladen", "", {"Host: evil.example"}, 403, {{"detail", zustimmung}, {"zustimmung", false}}},
      {"GET", "/api/belege/1", "", {"Host: evil.example"}, 403, {{"error", "Ungültige Herkunft"}}},
      {"GET", "/api/belege/abc", "", {}, 422, nullptr},
      {"GET", "/api/belege/999", "", {}, 404, {{"detail", "Diesen Beleg gibt es nicht."}}},
      {"POST", "/api/belege/999/drehen", "", {}, 404, {{"detail", "Diesen Beleg gibt es nicht."}}},
      {"POST", "/api/belege/1/korrektur", "[1, 2]", {}, 422, nullptr},
      {"POST", "/api/belege/1/korrektur", "kein json", {}, 422, nullptr},
      {"POST", "/api/belege/99/neu-lesen", "", {}, 422,
       {{"detail", "Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."}}},
      {"POST", "/api/datenschutz/zustimmung", R"({"zustimmen": "true"})", {}, 200, nullptr},
  };
  // The requests are built by hand, because the cases need their own Host header and bodies that
  // are not valid JSON.
  for (const auto& f : faelle) {
    test::HttpAnfrage a;
    a.method = f.methode;
    a.url = s.url(f.pfad);
    a.body = f.body;
    a.headers = f.kopf;
    auto r = test::http(a);
    EXPECT_EQ(r.status, f.status) << f.methode << " " << f.pfad << " " << r.body;
    if (!f.antwort.is_null()) {
      EXPECT_EQ(Json::parse(r.body), f.antwort) << f.pfad;
    }
    // A 422 without an expected body stands for a malformed request. Its detail is a list of
    // entries with loc, msg and type, whereas refusals by the program's own rules carry a plain
    // sentence.
    if (f.status == 422 && f.antwort.is_null()) {
      auto d = Json::parse(r.body)["detail"];
      ASSERT_TRUE(d.is_array()) << r.body;
      EXPECT_TRUE(d[0].contains("loc") && d[0].contains("msg") && d[0].contains("type")) << r.body;
    }
  }
}

TEST(ApiRahmen, NotSetUpAndUnreadableDatabase) {
  test::TempDir dir;
  {
    // The inner block ends this server before the second one starts on the same directory.
    Server s(dir.path());
    EXPECT_EQ(s.get_json("/api/belege/1", 409), (Json{{"detail", "fendrel ist noch nicht eingerichtet."}}));
    EXPECT_EQ(s.post_json("/api/datenschutz/zustimmung", {{"zustimmen", true}}, 409)["detail"],
              "fendrel ist noch nicht eingerichtet.");
    // Before the set-up the frame routes still answer: consent reads as not given and the stamp
    // has a constant form. Only the document and the writing of consent are refused with 409.
    auto z = s.get_json("/api/datenschutz/zustimmung");
    EXPECT_EQ(z, (Json{{"erteilt", false}, {"zeitpunkt", nullptr}, {"fassung", 1}}));
    EXPECT_EQ(s.get_json("/api/datenstand")["stand"], ".-.-");
    auto rahmen = s.get_json("/api/rahmen");
    ASSERT_EQ(rahmen["pfade"].size(), 26u);
    // Without a database there is nothing to count, so the entries carry no number at all, not
    // even a zero.
    for (const auto& p : rahmen["pfade"]) EXPECT_FALSE(p.contains("zahl")) << p.dump();
    EXPECT_EQ(rahmen["hinweise_aus"], Json::array());
  }
  // A database file that is no database: 503 with the way out.
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  fs::create_directories(dir / "database");
  // The file has to have content: SQLite accepts an empty file as a new database, while 8192
  // letters are no database header.
  util::write_atomic(dir / "database" / "fendrel.sqlite", std::string(8192, 'x'));
  Server s(dir.path());
  auto j = s.get_json("/api/belege/1", 503);
  // The answer names the page that leads out of the situation, so the frontend can offer a link to
  // the backups.
  EXPECT_EQ(j["weiter"], "/backups");
  EXPECT_NE(j["detail"].get<std::string>().find("lässt sich nicht lesen"), std::string::npos);
}

TEST(ApiRahmen, HintsDismissedOnTheServerAndExplanationsInTheFrame) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  const Json liste = {{"hinweise_aus", {"ordner-erklaerung"}}};
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "ordner-erklaerung"}}), liste);
  // Dismissing the same hint twice leaves one entry in the list.
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "ordner-erklaerung"}}), liste);
  EXPECT_EQ(s.post_json("/api/hinweise/aus", {{"id", "Ordner"}}, 422)["detail"], "Keine gültige Kennung: 'Ordner'");
  // A request without an id is treated like one with an empty id.
  EXPECT_EQ(s.post_json("/api/hinweise/aus", Json::object(), 422)["detail"], "Keine gültige Kennung: ''");
  auto rahmen = s.get_json("/api/rahmen");
  EXPECT_EQ(rahmen["hinweise_aus"], liste["hinweise_aus"]);
  std::vector<std::string> seiten;
  // Collects the keys in the order in which the object delivers them. Each explanation repeats its
  // key as id, the same kind of value that is dismissed through /api/hinweise/aus.
  for (const auto& [seite, e] : rahmen["erklaerungen"].items()) {
    seiten.push_back(seite);
    EXPECT_EQ(e["id"], seite);
    EXPECT_TRUE(e["merke"].is_string());
  }
  // The expected order is not alphabetical, so it also depends on util::Json keeping the order of
  // insertion.
  EXPECT_EQ(seiten, (std::vector<std::string>{"einstellungen", "konten", "finanzen", "dokumente", "uebersicht", "export"}));
  EXPECT_EQ(rahmen["erklaerungen"]["konten"]["titel"], "Wozu Konten?");
  EXPECT_EQ(s.post_json("/api/hinweise/zurueck", Json::object()), (Json{{"hinweise_aus", Json::array()}}));
  EXPECT_EQ(s.get_json("/api/rahmen")["hinweise_aus"], Json::array());
}

TEST(ApiRahmen, ConsentOnlyForTheValueTrueAndTheStampFollowsChanges) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  auto a = s.get_json("/api/datenstand")["stand"];
  // Two reads without a change in between give the same stamp. Otherwise a page comparing stamps
  // would reload for no reason.
  EXPECT_EQ(s.get_json("/api/datenstand")["stand"], a);
  EXPECT_TRUE(s.post_json("/api/datenschutz/zustimmung", {{"zustimmen", true}})["erteilt"].get<bool>());
  EXPECT_NE(s.get_json("/api/datenstand")["stand"], a);  // config.toml was rewritten
  // The number 1 does not count as true. The request is still answered with 200 and takes back the
  // consent given just before.
  EXPECT_FALSE(s.post_json("/api/datenschutz/zustimmung", {{"zustimmen", 1}})["erteilt"].get<bool>());
  EXPECT_TRUE(s.post_json("/api/datenschutz/zustimmung", {{"zustimmen", true}})["erteilt"].get<bool>());
  // Leaving the field out has the same effect as sending something other than true: the consent
  // given in the line above is gone.
  EXPECT_FALSE(s.post_json("/api/datenschutz/zustimmung", Json::object())["erteilt"].get<bool>());
}

TEST(ApiRahmen, BadgesFromTheCounters) {
  // Calls the navigation directly with invented counters, so neither a server nor a database is
  // needed.
  auto pfade = nav({{"papierkorb", 3}, {"fristen", 2}, {"ueberfaellig", 0}, {"pruefung", 0}});
  // Finds the entry of one path; an unknown path gives null, and the checks below then fail on the
  // absent field.
  auto eintrag = [&](const std::string& p) {
    for (const auto& e : pfade)
      if (e["pfad"] == p) return e;
    return Json();
  };
  EXPECT_EQ(eintrag("/papierkorb")["zahl"], 3);
  EXPECT_EQ(eintrag("/papierkorb")["warnung"], false);
  // The trash shows its number quietly: there is a count, but it is no warning.
  EXPECT_EQ(eintrag("/papierkorb")["zahl_leise"], true);
  // The start page shows the 2 from fristen. Since ueberfaellig is 0, the number is not marked as
  // a warning.
  EXPECT_EQ(eintrag("/")["zahl"], 2);
  EXPECT_EQ(eintrag("/")["warnung"], false);
  // A counter of 0 leaves the field out instead of showing a zero.
  EXPECT_FALSE(eintrag("/pruefung").contains("zahl"));
  EXPECT_FALSE(eintrag("/").contains("gruppe"));
  EXPECT_EQ(eintrag("/chat")["beta"], true);
  EXPECT_EQ(eintrag("/hochladen")["als_knopf"], true);
}

TEST(ApiRahmen, RequestHelpers) {
  // Numbers written as text are converted, "x" and null are dropped, and 3.9 is cut to 3 rather
  // than rounded to 4.
  EXPECT_EQ(ids({{"ids", {1, "2", "x", nullptr, 3.9}}}), (std::vector<std::int64_t>{1, 2, 3}));
  // A text is not taken apart at its commas; without a list the result is empty.
  EXPECT_TRUE(ids({{"ids", "1,2"}}).empty());
  // 0 and a value that is no number fall back to 200, whereas a negative number is raised to the
  // lower bound of 1.
  EXPECT_EQ(anzeige({{"anzeige", 0}}), 200);
  EXPECT_EQ(anzeige({{"anzeige", "viele"}}), 200);
  EXPECT_EQ(anzeige({{"anzeige", -5}}), 1);
}

// ---- one document, read by the real program ------------------------------------------

class ApiBeleg : public ::testing::Test {
 protected:
  // Builds a data directory with one invoice that the real command line program has read, so each
  // test starts with document 1. The order is fixed: the model rules come first, then the fake
  // service starts, then its address goes into the configuration, and only then does the
  // processing run.
  void SetUp() override {
    for (auto& m : test::FakeOllama::standard_models()) fake.add_model(m);
    test::FakeRule k;
    // The rule is chosen by a piece of the system prompt. If the wording of that prompt changes in
    // the program, this text has to follow, or the fake service no longer gives the intended
    // answer.
    k.match_system = "You classify financial documents";
    k.response = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";
    fake.add_rule(k);
    test::FakeRule e;
    e.match_system = "You extract structured fields";
    // These are the values printed on the PDF below. They agree with each other, 100,00 + 19,00 =
    // 119,00, so the tests can trigger a validation warning by changing one amount.
    e.response = Json{{"document_date", "05.03.2024"}, {"invoice_number", "RE-9"}, {"supplier", "Muster GmbH"},
                      {"net_amount", "100,00"}, {"vat_amount", "19,00"}, {"gross_amount", "119,00"},
                      {"vat_rate", "19%"}, {"currency", "EUR"}, {"line_items", Json::array()}}
                     .dump();
    fake.add_rule(e);
    fake.start();
    dd = umgebung.home / "daten";
    test::cli::einrichten(dd, fake.base_url());
    auto quelle = umgebung.home / "quelle";
    fs::create_directories(quelle);
    test::cli::beleg(quelle / "rechnung.pdf", {{"Muster GmbH", "Rechnung Nr. RE-9", "Datum 05.03.2024",
                                               "Netto 100,00 EUR", "USt 19% 19,00 EUR", "Gesamt 119,00 EUR"}});
    auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "process", quelle.string()});
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests need not
    // cope with a document that was not read.
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  }
  // Opens a fresh connection for each query, so the result is what the server has committed and
  // not the state of an older transaction.
  db::Wert wert(const std::string& sql) { return db::connect(config::load_settings(dd).db_path()).scalar(sql); }
  // Looks up the stored path on every call, because a correction can move the file and its
  // sidecars. If there is no sidecar the result is an empty string, and the searches in the tests
  // then fail.
  std::string sidecar() {
    auto s = config::load_settings(dd);
    auto [md, txt] = filing::sidecar_pfade(s, wert("SELECT stored_path FROM documents").as_text());
    return util::try_read_file(md).value_or("");
  }

  test::cli::Umgebung umgebung;
  test::FakeOllama fake;
  fs::path dd;
};

// Walks one document through the actions of its page. The steps build on each other: the direction
// decided early on gives the form its second group, and later steps start from the amounts and
// review reasons left by the earlier ones.
TEST_F(ApiBeleg, EveryWriteAnswersTheNewStateAndDatabaseAndSidecarAgree) {
  Server s(dd);
  auto seite = s.get_json("/api/belege/1");
  EXPECT_EQ(seite["id"], 1);
  EXPECT_EQ(seite["endung"], "pdf");
  EXPECT_TRUE(seite["bildbar"].get<bool>());
  EXPECT_TRUE(seite["ausgewertet"].get<bool>());
  EXPECT_EQ(seite["gruppen"][0]["titel"], "Beleg");
  // open direction: only the group "Beleg" of the form
  EXPECT_EQ(seite["gruppen"].size(), 1u);
  EXPECT_EQ(seite["richtung"]["offen"], true);
  EXPECT_EQ(s.get_json("/api/belege/1/text")["text"].get<std::string>().find("Muster GmbH") != std::string::npos, true);

  // the same amount in another spelling changes nothing
  auto k = s.post_json("/api/belege/1/korrektur", {{"gross_amount", "119"}, {"net_amount", "100,00"}});
  // "119" and the stored 119,00 are both 11900 cents, and the net amount is the one already read,
  // so nothing counts as changed.
  EXPECT_EQ(k["geaendert"], 0);

  // the direction is open (no own identity): decide it, then correct the gross amount
  seite = s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}});
  EXPECT_EQ(seite["richtung"]["offen"], false);
  // With the direction decided the form has a second group. The first field in its second row is
  // the gross amount, and the same position is read again further down.
  EXPECT_EQ(seite["gruppen"][1]["zeilen"][1][0]["wert"], "119,00");
  EXPECT_EQ(wert("SELECT document_type FROM extractions").as_text(), "INCOMING_INVOICE");

  // One good and one impossible value in the same request: the amount is stored, while the date,
  // 31 February, comes back as an error and does not hold up the rest.
  k = s.post_json("/api/belege/1/korrektur", {{"gross_amount", "200,00"}, {"document_date", "31.02.2024"}});
  EXPECT_EQ(k["geaendert"], 1);
  ASSERT_EQ(k["fehler"].size(), 1u);
  // rfind with position 0 tests for a prefix: the error begins with the name of the field it
  // belongs to.
  EXPECT_EQ(k["fehler"][0].get<std::string>().rfind("Belegdatum: ", 0), 0u) << k["fehler"];
  EXPECT_EQ(k["beleg"]["gruppen"][1]["zeilen"][1][0]["wert"], "200,00");
  EXPECT_TRUE(k["beleg"]["gruppen"][1]["zeilen"][1][0]["korrigiert"].get<bool>());
  EXPECT_EQ(wert("SELECT gross_amount_cents FROM extractions").as_int(), 20000);
  // 100,00 net and 19,00 VAT do not add up to 200,00, so the document goes back to the state that
  // needs a person.
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), "NEEDS_REVIEW");
  EXPECT_NE(wert("SELECT review_reasons FROM documents").as_text().find("validation_warning"), std::string::npos);
  EXPECT_NE(sidecar().find("200"), std::string::npos);

  // undo: the value read comes back
  auto u = s.post_json("/api/belege/1/korrektur/zuruecknehmen", {{"feld", "gross_amount"}});
  EXPECT_EQ(u["feld"], "gross_amount");
  // The answer gives the stored spelling with a point, while the form shows the same amount with a
  // comma.
  EXPECT_EQ(u["wert"], "119.00");
  EXPECT_EQ(u["beleg"]["gruppen"][1]["zeilen"][1][0]["wert"], "119,00");
  EXPECT_EQ(wert("SELECT gross_amount_cents FROM extractions").as_int(), 11900);
  // The undo above removed the correction itself, so a second undo finds nothing to take back.
  EXPECT_EQ(s.post_json("/api/belege/1/korrektur/zuruecknehmen", {{"feld", "gross_amount"}}, 422)["detail"],
            "Zu diesem Feld gibt es keine Korrektur.");
  EXPECT_EQ(s.post_json("/api/belege/1/korrektur/zuruecknehmen", {{"feld", "quantity"}}, 422)["detail"],
            "Dieses Feld lässt sich nicht korrigieren.");

  // a review reason that is not there, then one that is
  EXPECT_EQ(s.post_json("/api/belege/1/geprueft", {{"grund", "probable_duplicate"}}, 422)["detail"],
            "Dieser Prüfgrund steht nicht mehr am Beleg.");
  // 120 again disagrees with 100 + 19, which puts the reason on the document that the next step
  // confirms.
  k = s.post_json("/api/belege/1/korrektur", {{"gross_amount", "120"}});
  ASSERT_NE(wert("SELECT review_reasons FROM documents").as_text().find("validation_warning"), std::string::npos);
  seite = s.post_json("/api/belege/1/geprueft", {{"grund", "validation_warning"}});
  // Confirming the reason finishes the document although the amounts still disagree: the person's
  // decision outweighs the arithmetic.
  EXPECT_EQ(seite["system"]["status"], "PROCESSED");
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), "PROCESSED");

  // category, tag, deadline
  seite = s.post_json("/api/belege/1/kategorie", {{"kategorie", "BELEG"}});
  EXPECT_EQ(seite["kategorie"]["wert"], "BELEG");
  EXPECT_TRUE(seite["kategorie"]["von_hand"].get<bool>());
  // Nothing is left to confirm for this category. The change to UNTERLAGE in a later test sends
  // bestaetigt along with it.
  EXPECT_TRUE(seite["bestaetigen"].is_null());
  seite = s.post_json("/api/belege/1/schlagwort", {{"name", "  Reise "}});
  // The spaces around the name are cut off, which is also why a name made of spaces counts as none
  // below.
  ASSERT_EQ(seite["schlagworte"].size(), 1u);
  EXPECT_EQ(seite["schlagworte"][0]["name"], "Reise");
  EXPECT_EQ(s.post_json("/api/belege/1/schlagwort", {{"name", " "}}, 422)["detail"],
            "Das Schlagwort braucht einen Namen.");
  // The form of the date is right but the day does not exist, so the calendar is checked and not
  // just the pattern.
  EXPECT_EQ(s.post_json("/api/belege/1/frist", {{"faellig", "31.02.2026"}}, 422)["detail"],
            "Kein gültiges Datum (zum Beispiel 15.09.2026).");
  // The ISO form is accepted as well, although the sentence above gives the German form as its
  // example.
  seite = s.post_json("/api/belege/1/frist", {{"faellig", "2026-09-15"}, {"notiz", "Garantie prüfen"}});
  ASSERT_EQ(seite["fristen"].size(), 1u);
  EXPECT_EQ(seite["fristen"][0]["kind"], "manual");
  EXPECT_EQ(seite["fristen"][0]["due_date"], "2026-09-15");

  // rotate and trash
  EXPECT_EQ(s.post_json("/api/belege/1/drehen", Json::object())["drehung"], 90);
  EXPECT_EQ(s.post_json("/api/belege/1/drehen", {{"grad", -180}})["drehung"], 270);
  EXPECT_EQ(s.post_json("/api/belege/1/drehen", {{"grad", 45}}, 422)["detail"], "Drehen geht nur in Vierteln.");
  EXPECT_EQ(wert("SELECT drehung FROM documents").as_int(), 270);
  seite = s.post_json("/api/belege/1/loeschen", Json::object());
  // Deleting only marks the document: its row stays, and the page can still be read with the mark
  // on it.
  EXPECT_NE(seite["papierkorb"], "");
  EXPECT_FALSE(wert("SELECT deleted_at FROM documents").is_null());
  // A second deletion keeps the first mark instead of renewing it, as the equal values show.
  auto zweimal = s.post_json("/api/belege/1/loeschen", Json::object());
  EXPECT_EQ(zweimal["papierkorb"], seite["papierkorb"]);
  EXPECT_EQ(s.get_json("/api/belege/1")["papierkorb"], seite["papierkorb"]);
}

// What a person sets on the page (tags, category, business state, deadlines,
// the review) reaches the sidecar in the same request, so that losing the
// database and running `reimport` brings all of it back.
TEST_F(ApiBeleg, PageChangesSurviveALostDatabaseAndReimport) {
  {
    // The block ends the server before the database file is removed further down, so no running
    // server holds it open.
    Server s(dd);
    s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}});
    for (const char* t : {"Reise", "Kunde Nord", "2024"}) s.post_json("/api/belege/1/schlagwort", {{"name", t}});
    s.post_json("/api/belege/1/bearbeitung", {{"wert", "erledigt"}});
    s.post_json("/api/belege/1/frist", {{"faellig", "2026-09-15"}, {"notiz", "Garantie prüfen"}});
    s.post_json("/api/belege/1/garantie", {{"faellig", "2031-06-30"}});
    s.post_json("/api/belege/1/kategorie", {{"kategorie", "BELEG"}});
  }
  // From here on only the sidecar counts, since the rebuild gets its knowledge from there. The
  // lines checked are those a person has set by hand.
  const auto md = sidecar();
  EXPECT_NE(md.find("kategorie = \"BELEG\""), std::string::npos) << md;
  EXPECT_NE(md.find("fristen = [\"2026-09-15 Garantie prüfen\"]"), std::string::npos) << md;
  EXPECT_NE(md.find("garantie = \"2031-06-30\""), std::string::npos) << md;
  // Both states are remembered before the database is lost, because afterwards there is nothing
  // else to compare them with.
  const auto vorher_status = wert("SELECT status FROM documents").as_text();
  const auto vorher_bearbeitung = wert("SELECT workflow_status FROM documents").as_text();
  EXPECT_NE(md.find("bearbeitung = \"" + vorher_bearbeitung + "\""), std::string::npos) << md;

  EXPECT_EQ(vorher_bearbeitung, "DONE");
  auto neu_aufbauen = [this] {
    // the sidecar was written well before the rebuild registers the document again
    auto s = config::load_settings(dd);
    // The path comes from the database, so it has to be read before the files are removed.
    const auto md = filing::sidecar_pfade(s, wert("SELECT stored_path FROM documents").as_text()).first;
    fs::last_write_time(md, fs::file_time_type::clock::now() - std::chrono::hours(2));
    auto db = config::load_settings(dd).db_path();
    // The files of SQLite's write-ahead log have to go too, as they belong to the old database and
    // can still hold its changes. Removing a file that does not exist is no error.
    for (const char* e : {"", "-wal", "-shm"}) fs::remove(db.string() + e);
    auto r = test::cli::fendrel_cli({"--data-dir", dd.string(), "reimport"});
    // A fatal check inside a lambda leaves just the lambda. The test itself goes on, and its later
    // checks then fail as well.
    ASSERT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  };
  neu_aufbauen();

  EXPECT_EQ(wert("SELECT COUNT(*) FROM document_tags").as_int(), 3);
  // The inner query sorts the names before they are joined, since group_concat alone promises no
  // order. The tag "2024" shows that a name made of digits survives as a name.
  EXPECT_EQ(wert("SELECT group_concat(t.name, ',') FROM (SELECT t.name FROM tags t JOIN document_tags d "
                 "ON d.tag_id = t.id ORDER BY t.name) t")
                .as_text(),
            "2024,Kunde Nord,Reise");
  // The source HAND has to come back together with the category. Without it the value would look
  // like one the program had chosen itself.
  EXPECT_EQ(wert("SELECT kategorie || '/' || kategorie_quelle FROM documents").as_text(), "BELEG/HAND");
  EXPECT_EQ(wert("SELECT workflow_status FROM documents").as_text(), vorher_bearbeitung);
  EXPECT_EQ(wert("SELECT status FROM documents").as_text(), vorher_status);
  EXPECT_EQ(wert("SELECT due_date || ' ' || note FROM reminders WHERE kind = 'manual'").as_text(),
            "2026-09-15 Garantie prüfen");
  // The fixed mark comes back with the date, so the rebuilt warranty is still one set by hand.
  EXPECT_EQ(wert("SELECT due_date || ' ' || fest FROM reminders WHERE kind = 'garantie'").as_text(), "2031-06-30 1");

  // a document made a paper on the page comes back as a paper
  {
    Server s(dd);
    s.post_json("/api/belege/1/kategorie", {{"kategorie", "UNTERLAGE"}, {"bestaetigt", true}});
  }
  EXPECT_NE(sidecar().find("kategorie = \"UNTERLAGE\""), std::string::npos) << sidecar();
  // The second rebuild starts from the sidecar written by the server just now, and the change of
  // kind has to survive it in the same way.
  neu_aufbauen();
  EXPECT_EQ(wert("SELECT kategorie || '/' || kategorie_quelle FROM documents").as_text(), "UNTERLAGE/HAND");
}

// A warranty end set by hand replaces the one computed from the document
// date, and the later alignment with the country's period leaves it alone.
TEST_F(ApiBeleg, WarrantySetByHandStaysFixed) {
  Server s(dd);
  // Picks the warranty entries out of all deadlines of a page, so that the checks can also notice
  // a second one.
  auto garantien = [](const Json& seite) {
    Json g = Json::array();
    for (const auto& f : seite["fristen"])
      if (f["kind"] == "garantie") g.push_back(f);
    return g;
  };
  s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}});
  auto conn = db::connect(config::load_settings(dd).db_path());
  // Calls the alignment directly instead of waiting for a run. It derives the end from the
  // document date: 2024-03-05 plus two years is 2026-03-05.
  reminders::sync_garantie(conn, config::load_settings(dd), 1);
  auto vorher = garantien(s.get_json("/api/belege/1"));
  ASSERT_EQ(vorher.size(), 1u);
  EXPECT_EQ(vorher[0]["due_date"], "2026-03-05");
  // The computed end is not fixed, so a later one may replace it.
  EXPECT_EQ(vorher[0]["fest"], 0);

  EXPECT_EQ(s.post_json("/api/belege/1/garantie", {{"faellig", "morgen"}}, 422)["detail"],
            "Kein gültiges Datum (zum Beispiel 15.09.2026).");
  EXPECT_EQ(s.post_json("/api/belege/77/garantie", {{"faellig", "01.01.2030"}}, 404)["detail"],
            "Diesen Beleg gibt es nicht.");
  s.post_json("/api/belege/1/garantie", {{"faellig", "01.01.2030"}});
  // Setting the end a second time replaces the first value, so one entry remains. Both spellings
  // of a date are accepted here.
  auto g = garantien(s.post_json("/api/belege/1/garantie", {{"faellig", "2031-06-30"}}));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["due_date"], "2031-06-30");
  EXPECT_EQ(g[0]["fest"], 1);

  // The same call that computed 2026-03-05 above must now leave the fixed date alone and must not
  // add a second entry either.
  reminders::sync_garantie(conn, config::load_settings(dd), 1);
  g = garantien(s.get_json("/api/belege/1"));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0]["due_date"], "2031-06-30");
}

// Many corrections of one document at once: its file and sidecars move with
// every new supplier, and in the end one sidecar stands beside the file,
// holding the values the database holds, with no temporary file left.
TEST_F(ApiBeleg, ParallelCorrectionsLeaveOneSidecarWithTheLastValues) {
  Server s(dd);
  std::vector<std::thread> faeden;
  // The 100 requests share seven supplier names, so several threads aim at the same target name,
  // while every invoice number occurs once and identifies the request that wrote it.
  for (int i = 0; i < 100; ++i)
    faeden.emplace_back([&s, i] {
      // The single answers are not checked; what counts is the state left when all threads are
      // done.
      s.post("/api/belege/1/korrektur",
             Json{{"supplier", "Lieferant " + std::to_string(i % 7)}, {"invoice_number", "RE-" + std::to_string(i)}}.dump());
    });
  // All threads have to be finished before the database and the directory are read, otherwise a
  // file still being moved could be taken for a leftover.
  for (auto& f : faeden) f.join();
  const auto lieferant = wert("SELECT supplier FROM extractions WHERE document_id = 1").as_text();
  const auto nummer = wert("SELECT invoice_number FROM extractions WHERE document_id = 1").as_text();
  std::vector<std::string> reste, beiblaetter;
  // Searches the whole data directory and not just the folder of the document, because a move that
  // went wrong could leave a file at an earlier place.
  for (const auto& e : fs::recursive_directory_iterator(dd)) {
    if (!e.is_regular_file()) continue;
    const auto n = e.path().filename().string();
    if (store::ist_eigene_temporaere(n)) reste.push_back(n);
    // the reports written after each run are Markdown too, but no sidecars
    const auto rel = e.path().lexically_relative(dd);
    // The first part of the relative path names the top folder. Everything under output and in
    // folders called logs is left out.
    if (e.path().extension() == ".md" && e.path().parent_path().filename() != "logs" && *rel.begin() != "output")
      beiblaetter.push_back(rel.string());
  }
  EXPECT_TRUE(reste.empty()) << reste.size() << " " << (reste.empty() ? "" : reste[0]);
  ASSERT_EQ(beiblaetter.size(), 1u) << util::Json(beiblaetter).dump();
  const auto md = sidecar();
  // Which request comes last is open, so the expected values are taken from the database: the
  // sidecar has to agree with it, whatever they are.
  EXPECT_NE(md.find(lieferant), std::string::npos) << lieferant << "\n" << md;
  EXPECT_NE(md.find(nummer), std::string::npos) << nummer << "\n" << md;
}

TEST_F(ApiBeleg, ReadRoutesLogAndSmallerActions) {
  Server s(dd);
  // text layer: the PDF's pieces, and the fallback for a page beyond the end
  auto ebene = s.get_json("/api/belege/1/textebene?seite=0");
  EXPECT_EQ(ebene["quelle"], "pdf");
  ASSERT_FALSE(ebene["stuecke"].empty());
  // Positions are fractions of the page width and not points, so they do not exceed 1.
  EXPECT_LE(ebene["stuecke"][0]["x"].get<double>(), 1.0);
  // A page the PDF does not have is no error: the answer names the other source for the text.
  EXPECT_EQ(s.get_json("/api/belege/1/textebene?seite=99")["quelle"], "ocr");
  // A value that is no number is a malformed request, and the second part of loc names the
  // parameter.
  EXPECT_EQ(s.get_json("/api/belege/1/textebene?seite=zwei", 422)["detail"][0]["loc"][1], "seite");

  // change log: three corrections of one field, newest first; the oldest names the value read
  s.get_json("/api/belege/1");  // suggestions as they are before the changes
  s.post_json("/api/belege/1/korrektur", {{"supplier", "A GmbH"}});
  s.post_json("/api/belege/1/korrektur", {{"supplier", "B GmbH"}});
  s.post_json("/api/belege/1/korrektur", {{"supplier", "C GmbH"}});
  auto zeilen = s.get_json("/api/belege/1/protokoll")["zeilen"];
  ASSERT_EQ(zeilen.size(), 3u) << zeilen;
  // The log leads from one value to the next: C replaced B, B replaced A, and A replaced the name
  // read from the document.
  EXPECT_EQ(zeilen[0]["nachher"], "C GmbH");
  EXPECT_EQ(zeilen[0]["vorher"], "B GmbH");
  EXPECT_EQ(zeilen[2]["vorher"], "Muster GmbH");
  EXPECT_TRUE(zeilen[2]["vorher_bekannt"].get<bool>());
  EXPECT_EQ(zeilen[2]["feld_name"], "Lieferant");
  auto seite = s.get_json("/api/belege/1");
  // the party suggestions follow every change of the stock
  EXPECT_NE(std::find(seite["auswahl"]["parteien"].begin(), seite["auswahl"]["parteien"].end(), Json("C GmbH")),
            seite["auswahl"]["parteien"].end())
      << seite["auswahl"]["parteien"];
  // The log has three lines for this field, but the page lists one correction, and its earlier
  // value is the one read and not the one before the last change.
  ASSERT_EQ(seite["korrekturen"].size(), 1u);
  EXPECT_EQ(seite["korrekturen"][0]["vorher"], "Muster GmbH");

  // refusals with their sentences
  EXPECT_EQ(s.post_json("/api/belege/1/verknuepfung", {{"mit", "12a"}}, 422)["detail"], "Keine Datei gewählt.");
  // Document 999 does not exist, yet the answer is about the value: it is checked before the
  // document.
  EXPECT_EQ(s.post_json("/api/belege/999/verknuepfung", {{"mit", "12a"}}, 422)["detail"], "Keine Datei gewählt.");
  EXPECT_EQ(s.post_json("/api/belege/1/person", {{"person_id", "7"}}, 422)["detail"], "Diese Person gibt es nicht.");
  // An empty value takes the person off the document and is no error, unlike the unknown number 7.
  EXPECT_TRUE(s.post_json("/api/belege/1/person", {{"person_id", ""}})["person"]["id"].is_null());
  // The invoice is a PDF and no photo. Switching the crop off is still allowed below, because that
  // asks nothing of the picture.
  EXPECT_EQ(s.post_json("/api/belege/1/zuschnitt", {{"aktion", "an"}}, 422)["detail"],
            "Nur fotografierte Belege lassen sich zuschneiden.");
  EXPECT_EQ(s.post_json("/api/belege/1/zuschnitt", {{"aktion", "quer"}}, 422)["detail"],
            "Unbekannte Aktion für den Zuschnitt.");
  EXPECT_EQ(s.post_json("/api/belege/1/zuschnitt", {{"aktion", "aus"}})["zuschnitt"]["zustand"], "aus");
  EXPECT_EQ(s.post_json("/api/belege/1/richtung", {{"wahl", "quer"}}, 422)["detail"], "Unbekannte Wahl.");
  // Marking the document as checked needs a direction, and none has been chosen so far in this
  // test.
  EXPECT_EQ(s.post_json("/api/belege/1/geprueft", Json::object(), 422)["detail"],
            "Die Richtung ist offen. Bitte Eingang oder Ausgang wählen.");

  // the direction chosen, then the processing state: PAID stores today as an automatic payment date
  seite = s.post_json("/api/belege/1/richtung", {{"wahl", "eingang"}});
  EXPECT_EQ(seite["richtung"]["von_hand"], true);
  seite = s.post_json("/api/belege/1/bearbeitung", {{"wert", "bezahlt"}});
  EXPECT_EQ(seite["bearbeitung"]["stand"], "PAID");
  // The payment date was filled in without being asked for, so the answer has to tell the person
  // about it.
  EXPECT_FALSE(seite["hinweise"].empty()) << seite["hinweise"];
  EXPECT_FALSE(wert("SELECT payment_date FROM extractions").is_null());

  // the sighting by hand holds, and an empty value gives the question back
  EXPECT_TRUE(s.post_json("/api/belege/1/sichtung", {{"art", "KEIN_BELEG"}})["sichtung"]["von_hand"].get<bool>());
  EXPECT_FALSE(s.post_json("/api/belege/1/sichtung", {{"art", ""}})["sichtung"]["von_hand"].get<bool>());
}

// The EÜR item and the asset of an expense: set, changed, refused, and each
// answer shows the document's state as stored.
TEST_F(ApiBeleg, EuerItemAndAssetOfAnExpense) {
  Server s(dd);
  // An invoice of open direction is no expense yet: no item field.
  EXPECT_TRUE(s.get_json("/api/belege/1")["posten"].is_null());
  // Once the direction is incoming, the invoice is an expense and the item field appears, still
  // without a chosen item.
  auto p = s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}})["posten"];
  ASSERT_TRUE(p.is_object()) << p;
  EXPECT_EQ(p["wert"], "");
  EXPECT_EQ(p["lieferant"], "Muster GmbH");
  EXPECT_TRUE(p["regel"].is_null());
  // 80000 cents are 800 euros.
  EXPECT_EQ(p["gwg_grenze_cents"], 80000);
  // The template for an asset takes the date of the document and the net amount, 100,00, and not
  // the gross amount of 119,00.
  EXPECT_EQ(p["vorlage"], (Json{{"bezeichnung", ""}, {"anschaffung", "2024-03-05"}, {"kosten_cents", 10000}}));
  EXPECT_TRUE(p["anlage"].is_null());
  EXPECT_FALSE(p["nutzungsdauer"].empty());
  EXPECT_EQ(p["info"]["anlage"].size(), 3u);
  Json kaeufe = Json::array();
  // Collects the items that stand for a purchase. The page needs to tell them apart, because they
  // are decided for each object and take no supplier rule.
  for (const auto& z : p["liste"])
    if (z["anschaffung"].get<bool>()) kaeufe.push_back(z["kennung"]);
  EXPECT_EQ(kaeufe, Json::array({"gwg", "anlage"}));

  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  // Each case spoils one field and leaves the others valid, so the sentence shows which check
  // refused it. A cost of "viel" gets the same answer as one that is not above zero, and "drei"
  // the same as 0 years.
  const std::vector<Fall> abgelehnt = {
      {"/api/belege/1/posten", {{"posten", "quatsch"}}, "Diesen Posten gibt es nicht."},
      {"/api/belege/1/anlage", {{"bezeichnung", " "}, {"anschaffung", "2024-03-05"}, {"kosten_cents", 100}, {"nutzungsjahre", 3}},
       "Bitte sagen Sie, was Sie gekauft haben."},
      {"/api/belege/1/anlage", {{"bezeichnung", "Laptop"}, {"anschaffung", "05.03.2024"}, {"kosten_cents", 100}, {"nutzungsjahre", 3}},
       "Das Anschaffungsdatum fehlt oder ist kein Datum."},
      {"/api/belege/1/anlage", {{"bezeichnung", "Laptop"}, {"anschaffung", "2024-03-05"}, {"kosten_cents", "viel"}, {"nutzungsjahre", 3}},
       "Der Betrag muss größer als null sein."},
      {"/api/belege/1/anlage", {{"bezeichnung", "Laptop"}, {"anschaffung", "2024-03-05"}, {"kosten_cents", 100}, {"nutzungsjahre", 0}},
       "Die Nutzungsjahre liegen zwischen 1 und 100."},
      {"/api/belege/1/anlage", {{"bezeichnung", "Laptop"}, {"anschaffung", "2024-03-05"}, {"kosten_cents", 100}, {"nutzungsjahre", "drei"}},
       "Die Nutzungsjahre liegen zwischen 1 und 100."},
  };
  for (const auto& f : abgelehnt) EXPECT_EQ(s.post_json(f.pfad, f.body, 422)["detail"], f.satz) << f.body;
  EXPECT_EQ(s.post_json("/api/belege/77/posten", {{"posten", "edv"}}, 404)["detail"], "Diesen Beleg gibt es nicht.");
  // The body is empty as well, but the answer is 404: for this route the document is looked up
  // before the fields are checked.
  EXPECT_EQ(s.post_json("/api/belege/77/anlage", Json::object(), 404)["detail"], "Diesen Beleg gibt es nicht.");
  // None of the refused requests has left an asset behind.
  EXPECT_EQ(wert("SELECT COUNT(*) FROM anlagegueter").as_int(), 0);

  // The asset: registered once, changed by the second call, and the item follows.
  const Json laptop = {{"bezeichnung", "Laptop"}, {"anschaffung", "2024-03-05"}, {"kosten_cents", "120000"},
                       {"nutzungsjahre", 3}, {"notiz", "Büro"}};
  s.post_json("/api/belege/1/anlage", laptop);
  auto geaendert = laptop;
  geaendert["bezeichnung"] = "Laptop mit Dock";
  // Sending the asset again for the same document changes the entry. The count of 1 below shows
  // that no second one is added.
  p = s.post_json("/api/belege/1/anlage", geaendert)["posten"];
  EXPECT_EQ(p["wert"], "anlage");
  EXPECT_EQ(p["quelle"], "hand");
  ASSERT_TRUE(p["anlage"].is_object());
  EXPECT_EQ(p["anlage"]["bezeichnung"], "Laptop mit Dock");
  EXPECT_EQ(p["anlage"]["kosten_cents"], 120000);
  // Three years are 36 months. Counted from March 2024 they end in February 2027: 10 + 12 + 12 +
  // 2.
  EXPECT_EQ(p["anlage"]["letztes_jahr"], 2027);
  // The year shown follows today's date, so the expected value is computed and not written down.
  EXPECT_EQ(p["anlage"]["jahr"], std::stoi(util::heute_iso().substr(0, 4)));
  EXPECT_EQ(wert("SELECT COUNT(*) FROM anlagegueter").as_int(), 1);

  // A purchase line takes no supplier rule; the line stays as it is.
  EXPECT_EQ(s.post_json("/api/belege/1/posten", {{"posten", "anlage"}, {"regel", true}}, 422)["detail"],
            "GWG und Anlagevermögen sind Entscheidungen je Gegenstand, keine Regel.");
  EXPECT_EQ(s.get_json("/api/belege/1")["posten"]["wert"], "anlage");
  // Another line takes the asset out of the register.
  p = s.post_json("/api/belege/1/posten", {{"posten", " wareneinkauf "}})["posten"];
  EXPECT_EQ(p["wert"], "wareneinkauf");
  EXPECT_TRUE(p["anlage"].is_null());
  EXPECT_EQ(wert("SELECT COUNT(*) FROM anlagegueter").as_int(), 0);

  // The supplier's rule: made, pointed to another line, removed; null leaves it alone.
  p = s.post_json("/api/belege/1/posten", {{"posten", "edv"}, {"regel", true}})["posten"];
  ASSERT_TRUE(p["regel"].is_object()) << p;
  EXPECT_EQ(p["regel"]["posten"], "edv");
  // null says nothing about the rule and keeps it, whereas false in the next request removes it.
  // The page can therefore set the item without touching the rule.
  p = s.post_json("/api/belege/1/posten", {{"posten", "edv"}, {"regel", nullptr}})["posten"];
  EXPECT_EQ(p["regel"]["posten"], "edv");
  p = s.post_json("/api/belege/1/posten", {{"posten", "edv"}, {"regel", false}})["posten"];
  EXPECT_TRUE(p["regel"].is_null());
  p = s.post_json("/api/belege/1/posten", {{"posten", ""}})["posten"];
  EXPECT_EQ(p["wert"], "");

  // Without a supplier no rule, but the line is set all the same.
  s.post_json("/api/belege/1/korrektur", {{"supplier", ""}});
  EXPECT_EQ(s.post_json("/api/belege/1/posten", {{"posten", "reise"}, {"regel", true}}, 422)["detail"],
            "Für eine Regel braucht der Beleg Lieferant und Posten.");
  EXPECT_EQ(s.get_json("/api/belege/1")["posten"]["wert"], "reise");
}

// The page state's tax note, hand-over, bank search and party suggestions.
TEST_F(ApiBeleg, PageStateNamesTaxNoteHandOverBankSearchAndPartiesPerField) {
  Server s(dd);
  auto seite = s.get_json("/api/belege/1");
  EXPECT_EQ(seite["steuerhinweis"], "");
  EXPECT_TRUE(seite["uebergeben"].is_null());
  EXPECT_EQ(seite["richtung"]["bank"],
            (Json{{"gefunden", 0}, {"abgedeckt", false}, {"satz", "Es sind keine Kontoauszüge eingelesen."}}));
  EXPECT_EQ(seite["auswahl"]["parteien_je_feld"], Json::object());  // no own identity yet

  {
    // These facts are written straight into the database while the server runs; it finds them at
    // the next request.
    auto conn = db::connect(config::load_settings(dd).db_path());
    conn.execute("UPDATE extractions SET steuergrund = 'REVERSE_CHARGE'");
    conn.execute("INSERT INTO email_log (month, recipient, via, handed_off_at) "
                 "VALUES ('2024-03', 'steuer@example.org', 'smtp', '2024-04-02 09:00:00')");
    // A checked statement from the document date to 90 days after it.
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE02120300000000202051', 'Bank', 'Giro', 'FIRMA')");
    // The statement runs from 2024-03-01 to 2024-06-30. The search needs 2024-03-05 and the 90
    // days after it, up to 2024-06-03, so the period is covered.
    conn.execute("INSERT INTO auszuege (konto_id, von, bis, profil, geprueft) "
                 "VALUES ((SELECT id FROM konten), '2024-03-01', '2024-06-30', 'camt', 1)");
    conn.commit();
  }
  config::update_settings(dd, [](config::Settings& st) {
    // The own name turns the customer set below into the own firm, which makes the invoice one the
    // firm has received.
    st.company.set_names({"Meine Firma GmbH"});
    st.profil.set_steuerstatus("kleinunternehmer");
  });
  seite = s.post_json("/api/belege/1/korrektur", {{"customer", "Meine Firma GmbH"}})["beleg"];
  // The hand-over is found through the month of the document date, and of the stored time only the
  // day is shown.
  EXPECT_EQ(seite["uebergeben"], (Json{{"monat", "2024-03"}, {"am", "2024-04-02"}, {"an", "steuer@example.org"}}));
  EXPECT_EQ(seite["steuerhinweis"],
            "Reverse Charge: Die Umsatzsteuer auf diese Leistung schulden Sie als Empfänger (§ 13b UStG), auch als "
            "Kleinunternehmer (§ 13b Abs. 8 UStG). Sie ist an das Finanzamt abzuführen.");
  // There is no booking at all, so nothing is found. The second sentence is what changed: the
  // statements now cover the period, and the missing payment means something.
  EXPECT_EQ(seite["richtung"]["bank"]["satz"],
            "Keine passende Zahlung in den verfügbaren Kontodaten gefunden. Die Auszüge decken den Zeitraum ab.");
  EXPECT_TRUE(seite["richtung"]["bank"]["abgedeckt"].get<bool>());

  // An incoming invoice: the receiver field offers the own name, the supplier field only others.
  seite = s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}});
  const auto je_feld = seite["auswahl"]["parteien_je_feld"];
  EXPECT_EQ(je_feld["customer"], Json::array({"Meine Firma GmbH"})) << je_feld;
  ASSERT_TRUE(je_feld["supplier"].is_array()) << je_feld;
  EXPECT_NE(std::find(je_feld["supplier"].begin(), je_feld["supplier"].end(), Json("Muster GmbH")),
            je_feld["supplier"].end());
  // The own name must not be offered as the supplier of an incoming invoice, because choosing it
  // would contradict the direction.
  EXPECT_EQ(std::find(je_feld["supplier"].begin(), je_feld["supplier"].end(), Json("Meine Firma GmbH")),
            je_feld["supplier"].end());

  // A regularly taxed firm owes and reclaims the same VAT: no note.
  config::update_settings(dd, [](config::Settings& st) { st.profil.set_steuerstatus("regelbesteuerung"); });
  EXPECT_EQ(s.get_json("/api/belege/1")["steuerhinweis"], "");
}

// A change of kind that moves money already paid to the other side of the
// income-surplus statement is named with the amount, also for a bank line
// assigned to the document as a whole.
TEST_F(ApiBeleg, AChangeOfKindNamesThePaidAmountThatChangesSides) {
  Server s(dd);
  s.post_json("/api/belege/1/geprueft", {{"richtung", "eingang"}});
  // Changes the type and returns what the answer says about the change of sides. It expects
  // exactly one change, so each call has to name a type other than the current one.
  auto typ = [&](const std::string& t) {
    auto k = s.post_json("/api/belege/1/korrektur", {{"document_type", t}});
    EXPECT_EQ(k["geaendert"], 1) << t;
    return k["wirkung"]["seitenwechsel"];
  };
  // nothing paid yet: nothing moves
  EXPECT_TRUE(typ("OUTGOING_INVOICE").is_null());
  // Sets the type back to incoming, so the payments below are attached to an expense.
  EXPECT_TRUE(typ("INCOMING_INVOICE").is_null());
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    conn.execute("INSERT INTO konten (iban, bank, bezeichnung, art) VALUES ('DE02120300000000202051', 'Bank', 'Giro', 'FIRMA')");
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
                 "VALUES ((SELECT id FROM konten), '2024-03-10', -5000, 'a')");
    // The id has to be fetched right after its insert, since the next insert replaces it.
    const auto a = conn.last_insert_rowid();
    conn.execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash) "
                 "VALUES ((SELECT id FROM konten), '2024-03-12', -8000, 'b')");
    const auto b = conn.last_insert_rowid();
    // The bookings have to be stored before the operation on them begins.
    conn.commit();
    // a whole bank line of 50.00 without shares, and 69.00 of a line of 80.00 as a share
    finanzrelationen::Vorgang v(conn, {{1}, {a, b}, {}});
    auto& c = v.conn();
    db::Transaktion tx(c);
    // Two ways to tie a payment to the document: the first booking points to it as a whole, the
    // second gives it a share and keeps 1100 of its 8000 for something else.
    c.execute("UPDATE buchungen SET document_id = 1 WHERE id = ?", {a});
    c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, 1, 6900)", {b});
    tx.commit();
    v.abschliessen();
  }
  // The whole line counts with its full amount, without its sign, and the other one only with its
  // share.
  const std::int64_t bezahlt = 5000 + 6900;  // 50.00 + 69.00
  EXPECT_EQ(typ("OUTGOING_INVOICE"), (Json{{"von", "AUSGABE"}, {"nach", "EINNAHME"}, {"cents", bezahlt}}));
  // The amount leaves the income side without arriving anywhere, since this type has no financial
  // effect. It is named all the same.
  EXPECT_EQ(typ("OTHER"), (Json{{"von", "EINNAHME"}, {"nach", "KEINE"}, {"cents", bezahlt}}));
  // both without financial effect: the same side
  EXPECT_TRUE(typ("BANK_DOCUMENT").is_null());
  // a call that changes no type tells no move
  auto k = s.post_json("/api/belege/1/korrektur", {{"supplier", "Andere GmbH"}});
  EXPECT_TRUE(k["wirkung"]["seitenwechsel"].is_null());
}

// Confirming the duplicate reason takes the document back into the figures.
TEST_F(ApiBeleg, ConfirmingTheDuplicateReasonClearsTheDuplicateMark) {
  {
    auto conn = db::connect(config::load_settings(dd).db_path());
    // The other document exists only as a row, because duplicate_of has to point to a registered
    // document. Its file is not needed here.
    const auto andere = db::register_document(conn, "sha-andere", "andere.pdf", "dokumente/andere.pdf",
                                              "/quelle/andere.pdf", 100, "2024-03-05T00:00:00");
    // Sets the mark, the state and the reason together, the way a document suspected of being a
    // duplicate looks in the database.
    conn.execute("UPDATE documents SET duplicate_of = ?, status = 'NEEDS_REVIEW', "
                 "review_reasons = '[\"probable_duplicate\"]' WHERE id = 1",
                 {andere});
    conn.commit();
  }
  Server s(dd);
  s.post_json("/api/belege/1/geprueft", {{"grund", "probable_duplicate"}});
  // Clearing the reason alone would not be enough: as long as the reference stands, the document
  // still counts as a copy of the other one.
  EXPECT_TRUE(wert("SELECT duplicate_of FROM documents WHERE id = 1").is_null());
}

}  // namespace
}  // namespace fendrel::api
