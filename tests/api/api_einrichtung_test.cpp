// The set-up wizard against a live server: the first config.toml written
// exactly once, the consent it records, refusals that write nothing, and the
// folder picker's guards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using web::test_api::Server;
using util::Json;

TEST(ApiEinrichtung, FirstSaveWritesTheSettingsOnceAndOpensProcessing) {
  test::TempDir dir;
  Server s(dir.path());
  auto vorher = s.get_json("/api/einrichtung");
  EXPECT_EQ(vorher["eingerichtet"], false);
  EXPECT_EQ(vorher["vor"]["interval"], 30);
  EXPECT_EQ(vorher["vor"]["backup_time"], "03:00");
  EXPECT_EQ(vorher["vor"]["backup_keep"], 10);
  EXPECT_EQ(vorher["vor"]["inbox"], Json::array());
  EXPECT_EQ(vorher["vor"]["konto"], (Json{{"inhaber", ""}, {"iban", ""}, {"bank", ""}}));
  EXPECT_EQ(vorher["garantie_je_land"]["ES"], 36);
  EXPECT_EQ(vorher["sprachen"].size(), 9u);
  // Before set-up the processing routes refuse as not set up, the settings too.
  EXPECT_EQ(s.get_json("/api/einstellungen", 409)["detail"], "fendrel ist noch nicht eingerichtet.");

  const auto quelle = dir / "eingang";
  fs::create_directories(quelle / "alt");
  Json body = vorher["vor"];
  body["inbox"] = Json::array({quelle.string(), "  "});
  body["art"] = "geschaeftlich";
  body["company"] = " Muster GmbH, , Muster ";
  body["steuerstatus"] = "kleinunternehmer";
  body["konto"] = {{"inhaber", "Muster"}, {"iban", "de89 3704 0044 0532 0130 00"}, {"bank", "Testbank"}};
  body["ausschluesse"] = Json::array({{{"pfad", (quelle / "alt").string()}, {"dateien", 3}},
                                      {{"pfad", quelle.string()}},
                                      {{"pfad", (dir / "woanders").string()}}});
  body["zustimmung"] = true;
  auto a = s.post_json("/api/einrichtung", body);
  EXPECT_EQ(a, (Json{{"eingerichtet", true}, {"sprache", "de"}}));

  // With sources and consent the first processing run starts by itself.
  for (int i = 0; i < 600 && (laufsperre::lauf_aktiv() ||
                              db::connect(dir / "database" / "fendrel.sqlite").scalar("SELECT count(*) FROM jobs").as_int() == 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(db::connect(dir / "database" / "fendrel.sqlite").scalar("SELECT count(*) FROM jobs").as_int(), 1);
  // The consent gate lets processing routes through now.
  EXPECT_NE(s.post("/api/hochladen", "{}").status, 403);

  auto g = config::load_settings(dir.path());
  EXPECT_TRUE(zustimmung::erteilt(zustimmung::stand_aus(g)));
  EXPECT_NO_THROW(zustimmung::pruefen(g));
  EXPECT_EQ(g.paths.inbox(), std::vector<std::string>{quelle.string()});
  EXPECT_EQ(g.company.names(), (std::vector<std::string>{"Muster GmbH", "Muster"}));
  EXPECT_TRUE(g.profil.fertig());
  EXPECT_EQ(g.profil.steuerstatus(), "kleinunternehmer");
  ASSERT_EQ(g.rechnungen.profile().size(), 1u);
  EXPECT_EQ(g.rechnungen.profile()[0].name(), "Muster GmbH");
  EXPECT_TRUE(g.rechnungen.profile()[0].steuerstatus_bestaetigt());

  auto conn = db::connect(g.db_path());
  auto konto = conn.query_one("SELECT iban, bank, art FROM konten");
  ASSERT_TRUE(konto);
  EXPECT_EQ((*konto)["iban"].as_text(), "DE89370400440532013000");
  EXPECT_EQ((*konto)["art"].as_text(), "FIRMA");
  // Only the exclusion strictly inside a source is kept.
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM quell_ausschluesse").as_int(), 1);

  // The consent route and the wizard's GET see the installation as set up; a second save is refused.
  EXPECT_EQ(s.get_json("/api/datenschutz/zustimmung")["erteilt"], true);
  EXPECT_EQ(s.get_json("/api/einrichtung")["eingerichtet"], true);
  auto inhalt = util::read_file(dir / "config.toml");
  EXPECT_EQ(s.post_json("/api/einrichtung", {{"art", "privat"}}, 409)["detail"], "fendrel ist schon eingerichtet.");
  EXPECT_EQ(util::read_file(dir / "config.toml"), inhalt);
}

TEST(ApiEinrichtung, RefusedAnswersWriteNothingAndNumbersAreBounded) {
  struct Fall {
    Json body;
    long status;
    std::string satz;  // refusals only
  };
  const std::vector<Fall> faelle = {
      {{{"art", "freiberuflich"}}, 422, "Bitte wählen Sie: privat oder geschäftlich."},
      {{{"konto", {{"bank", "Testbank"}}}}, 422, "Für ein Konto fehlt die IBAN. Oder lassen Sie den Abschnitt leer."},
      {{{"konto", {{"iban", "DE89370400440532013000"}}}}, 422, "Für ein Konto fehlt der Bankname."},
      {{{"konto", {{"iban", "DE00123"}, {"bank", "x"}}}}, 422, ""},
      {{{"interval", "oft"}}, 422, ""},
      {{{"backup_keep", Json::array()}}, 422, ""},
  };
  for (const auto& f : faelle) {
    test::TempDir dir;
    Server s(dir.path());
    auto a = s.post_json("/api/einrichtung", f.body, f.status);
    if (!f.satz.empty()) {
      EXPECT_EQ(a["detail"], f.satz);
    }
    EXPECT_FALSE(fs::exists(dir / "config.toml")) << f.body.dump();
  }

  struct Grenze {
    Json body;
    std::int64_t intervall, behalten;
    bool sonstige;
  };
  const std::vector<Grenze> grenzen = {
      {{{"interval", 0}, {"backup_keep", 0}}, 30, 10, false},
      {{{"interval", 5000}, {"backup_keep", 5000}, {"sonstige_ueberspringen", "true"}}, 1440, 999, false},
      {{{"interval", "15"}, {"backup_keep", 2.9}, {"sonstige_ueberspringen", true}}, 15, 2, true},
  };
  for (const auto& f : grenzen) {
    test::TempDir dir;
    Server s(dir.path());
    s.post_json("/api/einrichtung", f.body);
    auto g = config::load_settings(dir.path());
    EXPECT_EQ(g.scheduler.process_interval_minutes(), f.intervall) << f.body.dump();
    EXPECT_EQ(g.backup.keep(), f.behalten) << f.body.dump();
    EXPECT_EQ(g.paths.sonstige_ueberspringen(), f.sonstige) << f.body.dump();
    // Without a kind of use the profile stays incomplete and no consent is recorded.
    EXPECT_FALSE(g.profil.fertig());
    EXPECT_FALSE(zustimmung::erteilt(zustimmung::stand_aus(g)));
    EXPECT_EQ(s.post("/api/hochladen", "{}").status, 403);
  }
}

// Right after the first start the page's other requests open the database
// the moment config.toml appears, while the wizard's save migrates it: the
// save waits for the write lock, and every request gets a whole answer.
TEST(ApiEinrichtung, SavingWhileThePageAsksAgainAndAgainNeverFailsHalfway) {
  for (int runde = 0; runde < 3; ++runde) {
    test::TempDir dir;
    Server s(dir.path());
    std::atomic<bool> fertig{false};
    std::atomic<int> kaputt{0};
    std::vector<std::thread> seite;
    for (int k = 0; k < 4; ++k)
      seite.emplace_back([&] {
        for (int i = 0; i < 400 && !fertig; ++i) {
          const auto st = test::http_get(s.url("/api/belege")).status;
          if (st != 200 && st != 409) ++kaputt;
        }
      });
    auto a = s.post("/api/einrichtung", Json{{"zustimmung", true}}.dump());
    // a few more rounds of the page after the save
    for (int i = 0; i < 5; ++i) EXPECT_EQ(test::http_get(s.url("/api/belege")).status, 200);
    fertig = true;
    for (auto& t : seite) t.join();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(kaputt, 0);
    EXPECT_TRUE(fs::exists(dir / "config.toml"));
    EXPECT_EQ(s.post_json("/api/einrichtung", Json::object(), 409)["detail"], "fendrel ist schon eingerichtet.");
  }
}

TEST(ApiEinrichtung, FolderPickerGuards) {
  test::TempDir dir;
  Server s(dir.path());
  fs::create_directories(dir / "belege" / "a");
  auto liste = s.get_json("/api/ordner/durchsuchen?pfad=" + (dir / "belege").string());
  EXPECT_EQ(liste["aktuell"], (dir / "belege").string());
  ASSERT_EQ(liste["eintraege"].size(), 1u);
  EXPECT_EQ(liste["eintraege"][0]["name"], "a");

  // Behind a proxy the caller is not on this computer: no dialog opens.
  auto r = s.post("/api/ordner/systemdialog", "{}", {"X-Forwarded-For: 192.168.1.20"});
  ASSERT_EQ(r.status, 200);
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["moeglich"], false);
  EXPECT_EQ(j["grund"], "Der Systemdialog öffnet sich nur am Rechner, auf dem fendrel läuft.");
  EXPECT_TRUE(j["pfad"].is_null());

  EXPECT_EQ(s.post_json("/api/ordner/deuten", {{"eingabe", "  "}}, 422)["detail"], "Bitte einen Ordner angeben.");
  auto fehlt = s.post_json("/api/ordner/deuten", {{"eingabe", (dir / "gibtsnicht").string()}}, 422);
  EXPECT_EQ(fehlt["detail"].get<std::string>().rfind((dir / "gibtsnicht").string() + ": ", 0), 0u);
  EXPECT_EQ(s.post_json("/api/ordner/deuten", {{"eingabe", (dir / "belege").string()}})["pfad"], (dir / "belege").string());
}

// The model service's state from one look at its model list.
TEST(ApiAusstattung, ModelServiceStates) {
  test::TempDir dir;
  Server s(dir.path());
  // The state is read before the set-up (the wizard shows it); acting on it waits for the set-up.
  EXPECT_TRUE(s.get_json("/api/ausstattung")["texterkennung"]["pruefungen"].is_array());
  EXPECT_EQ(s.post_json("/api/ausstattung/einrichten", Json::object(), 409)["detail"], "fendrel ist noch nicht eingerichtet.");

  test::FakeOllama modell;
  modell.add_model({"qwen3:4b"});
  modell.start();
  util::write_atomic(dir / "config.toml", "[llm]\nbase_url = \"" + modell.base_url() + "\"\n");
  auto a = s.get_json("/api/ausstattung");
  EXPECT_EQ(a["dienst"]["ollama_da"], true);
  EXPECT_EQ(a["dienst"]["stand"], "Modelle fehlen");
  EXPECT_EQ(a["dienst"]["fehlende"], Json::array({"embeddinggemma"}));
  EXPECT_TRUE(a["texterkennung"]["pruefungen"].is_array());

  // The stop is remembered; the button lifts it again and a setup run
  // finds the service complete.
  EXPECT_EQ(s.post_json("/api/ausstattung/anhalten", Json::object())["dienst"]["gewuenscht"], false);
  modell.add_model({"embeddinggemma:latest", {"embedding"}});
  auto b = s.post_json("/api/ausstattung/einrichten", Json::object());
  EXPECT_EQ(b["dienst"]["gewuenscht"], true);
  for (int i = 0; i < 200 && b["dienst"]["stand"] == "wird eingerichtet"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    b = s.get_json("/api/ausstattung");
  }
  EXPECT_EQ(b["dienst"]["stand"], "bereit");
  EXPECT_EQ(b["lage"]["fertig"], true);
  EXPECT_EQ(b["lage"]["phase"], "fertig");
  modell.stop();
  auto weg = s.get_json("/api/ausstattung");
  EXPECT_EQ(weg["dienst"]["stand"], "nicht eingerichtet");
  EXPECT_EQ(weg["dienst"]["fehlende"], Json::array());
}

}  // namespace
}  // namespace fendrel::api
