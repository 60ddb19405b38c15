// The operations routes against a live server: switches, typed confirmation
// words and refusals that change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "api_server.hpp"
#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/beispiele.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/zeit.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using web::test_api::Server;
using util::Json;

TEST(ApiBetrieb, SwitchesAndRefusals) {
  test::TempDir dir;
  // The feed is asked on 127.0.0.1, where nothing answers.
  util::write_atomic(dir / "config.toml", "[updates]\nautomatisch = true\nfeed_url = \"http://127.0.0.1:1/feed.json\"\n");
  Server s(dir.path());

  auto seite = s.get_json("/api/betrieb");
  EXPECT_EQ(seite["gefahr"]["bestaetigung"], "ALLES LÖSCHEN");
  EXPECT_EQ(seite["gefahr"]["belege"], 0);
  EXPECT_EQ(seite["datenordner"]["pfad"], dir.path().string());
  EXPECT_EQ(seite["zugang"]["geschuetzt"], false);

  auto u = s.post_json("/api/betrieb/updates/pruefen", {{"an", false}});
  EXPECT_EQ(u["updates"]["pruefen"], false);
  EXPECT_EQ(u["updates"]["automatisch"], false);
  EXPECT_FALSE(config::load_settings(dir.path()).updates.automatisch());

  struct Fall {
    std::string pfad;
    Json body;
    std::string satz;
  };
  const std::vector<Fall> faelle = {
      {"/api/betrieb/updates/beta", {{"an", true}}, "Diesen Schalter gibt es nicht: beta"},
      {"/api/betrieb/freigabe", {{"an", true}}, "Dafür fehlt noch ein Passwort und ein Zertifikat."},
      {"/api/betrieb/smtp-passwort", {{"passwort", "geheim"}}, "Erst den Benutzer des Postfachs eintragen, dann das Passwort."},
      {"/api/betrieb/verarbeitung/alle", Json::object(),
       "Diese Aktion wurde durch die sichere Neuerkennung mit Änderungsvorschlägen ersetzt."},
      {"/api/betrieb/entfernen", {{"bestaetigung", "entfernn"}}, "Zum Entfernen bitte „entfernen“ eintippen."},
      {"/api/betrieb/alles-entfernen", {{"bestaetigung", "alles weg"}}, "Zur Bestätigung bitte genau „ALLES LÖSCHEN“ eintippen."},
      // The test's data folder is not the one the pointer names: it was given explicitly.
      {"/api/betrieb/datenordner", {{"pfad", (dir / "neu").string()}},
       "Der Datenordner ist beim Start ausdrücklich vorgegeben (--data-dir) und lässt sich hier nicht ändern."},
  };
  for (const auto& f : faelle) EXPECT_EQ(s.post_json(f.pfad, f.body, 422)["detail"], f.satz) << f.pfad;

  // The own model service goes with its models; a second call frees nothing.
  fs::create_directories(dir / "ollama" / "modelle");
  util::write_atomic(dir / "ollama" / "modelle" / "blob", std::string(5000, 'm'));
  auto frei = s.post_json("/api/betrieb/ausstattung/entfernen", Json::object());
  EXPECT_GE(frei["frei_bytes"].get<int>(), 5000);
  EXPECT_FALSE(fs::exists(dir / "ollama"));
  EXPECT_EQ(s.post_json("/api/betrieb/ausstattung/entfernen", Json::object())["frei_bytes"], 0);
  EXPECT_TRUE(fs::exists(dir / "config.toml"));
  EXPECT_FALSE(config::load_settings(dir.path()).netz.freigabe());
  EXPECT_EQ(s.post_json("/api/betrieb/freigabe", {{"an", false}})["heimnetz"]["freigabe"], false);

  // The former re-evaluation's preview still answers, changing nothing.
  auto vorschau = s.get_json("/api/betrieb/verarbeitung/vorschau");
  EXPECT_EQ(vorschau["belege"], 0);

  // With an SMTP user and an empty field nothing is stored and nothing is there.
  s.post_json("/api/einstellungen/email", {{"email", {{"smtp_user", "ich@example.org"}}}});
  EXPECT_EQ(s.post_json("/api/betrieb/smtp-passwort", {{"passwort", ""}})["smtp_passwort_da"], false);

  // Case does not matter for the confirmation word.
  auto weg = s.post_json("/api/betrieb/alles-entfernen", {{"bestaetigung", " alles löschen "}});
  EXPECT_EQ(weg["eingerichtet"], false);
  EXPECT_FALSE(fs::exists(dir / "config.toml"));
}

// The update feed on 127.0.0.1: a newer version behind plain HTTP, which
// gives a hint but is never downloaded.
class Feed {
 public:
  Feed() {
    server_ = std::make_unique<HttpServer>([this](Request& q) {
      ++abrufe;
      return Response::json({{"version", "99.0.0"},
                             {"veroeffentlicht", "2026-12-01"},
                             {"notizen", "Schneller"},
                             {"url_mac", "http://127.0.0.1:1/fendrel-99.0.0.dmg"},
                             {"sha256_mac", std::string(64, 'a')}});
    });
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Feed() {
    server_->stoppen();
    faden_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/feed.json"; }
  std::atomic<int> abrufe{0};

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

TEST(ApiBetrieb, UpdateCornerShowsFeedAndLogAndActsOnClicks) {
  test::TempDir dir;
  Feed feed;
  util::write_atomic(dir / "config.toml", "[updates]\nfeed_url = \"" + feed.url() + "\"\n");
  const std::string laufend(bauinfo::VERSION);
  const auto vor_einer_stunde = util::lokale_zeit_iso(std::time(nullptr) - 3600);
  fs::create_directories(dir / "updates");
  util::write_atomic(dir / "updates" / "protokoll.json",
                     Json::array({{{"zeit", "2026-01-02T03:04:05"}, {"ereignis", "gescheitert"}, {"version", "1.5"},
                                   {"grund", "pruefsumme"}},
                                  {{"zeit", "2026-01-02T03:04:06"}, {"ereignis", "heruntergeladen"}, {"version", "1.6"},
                                   {"datei", "fendrel-1.6.dmg"}, {"quelle", "automatisch"}},
                                  {{"zeit", "2026-01-02T03:04:07"}, {"ereignis", "geoeffnet"}, {"version", "1.6"}},
                                  {{"zeit", "2026-01-02T03:04:08"}, {"ereignis", "umbenannt"}, {"version", "1.6"}},
                                  {{"zeit", vor_einer_stunde}, {"ereignis", "eingespielt"}, {"version", laufend}}})
                         .dump());
  Server s(dir.path());

  auto u = s.get_json("/api/betrieb")["updates"];
  EXPECT_EQ(feed.abrufe, 1);
  EXPECT_EQ(u["laufend"]["version"], laufend);
  EXPECT_EQ(u["neuer_verfuegbar"], true);
  EXPECT_EQ(u["neueste"]["signiert"], false);
  EXPECT_EQ(u["hinweis"]["text"], "Version 99.0.0 ist da.");
  EXPECT_EQ(u["hinweis"]["notizen"], "Schneller");
  EXPECT_EQ(u["grund"], "Die Datei liegt nicht hinter HTTPS, fendrel lädt so nichts.");
  EXPECT_TRUE(u["bereit"].is_null());
  EXPECT_TRUE(std::regex_match(u["geprueft_am"].get<std::string>(), std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")));
  EXPECT_EQ(u["aktualisiert"]["version"], laufend);
  // Newest first, each entry as its sentence.
  const std::vector<std::string> saetze = {
      "Version " + laufend + " eingespielt",
      "umbenannt 1.6",
      "Installer für Version 1.6 geöffnet",
      "Version 1.6 heruntergeladen und geprüft (von selbst) · fendrel-1.6.dmg",
      "Version 1.5 nicht geladen: pruefsumme",
  };
  ASSERT_EQ(u["protokoll"].size(), saetze.size());
  for (std::size_t i = 0; i < saetze.size(); ++i) EXPECT_EQ(u["protokoll"][i]["text"], saetze[i]);
  EXPECT_EQ(u["protokoll"][4]["wann"], "2026-01-02 03:04:05");

  // The banner on every page offers the download; the page's poll and the
  // sidebar's read only memory.
  auto baender = s.get_json("/api/rahmen")["baender"];
  ASSERT_EQ(baender.size(), 1u);
  EXPECT_EQ(baender[0]["titel"], "Version 99.0.0 ist da.");
  EXPECT_EQ(baender[0]["weg_name"], "Herunterladen");
  EXPECT_EQ(s.post_json("/api/betrieb/updates/jetzt/stand", Json::object())["updates"]["hinweis"]["version"], "99.0.0");
  EXPECT_EQ(s.get_json("/api/betrieb/updates/lauf")["lauf"]["phase"], "");
  EXPECT_EQ(feed.abrufe, 1);

  // Looking now ignores the daily spacing; the plain-HTTP file is not fetched.
  auto jetzt = s.post_json("/api/betrieb/updates/jetzt/pruefen", Json::object())["updates"];
  EXPECT_EQ(feed.abrufe, 2);
  EXPECT_EQ(jetzt["stand"]["laeuft"], false);
  EXPECT_FALSE(fs::exists(dir / "updates" / "fendrel-99.0.0.dmg"));
  EXPECT_EQ(s.post_json("/api/betrieb/updates/jetzt/beta", Json::object(), 422)["detail"],
            "Diese Aktion gibt es nicht: beta");

  // Switching the automatic mode on sets the automatic step off at once: it
  // notes the version as found, and downloads nothing it may not.
  s.post_json("/api/betrieb/updates/automatisch", {{"an", true}});
  bool gefunden = false;
  for (int i = 0; i < 200 && !gefunden; ++i) {
    for (const auto& e : aktualisieren::protokoll(dir.path(), 20)) gefunden = gefunden || e["ereignis"] == "gefunden";
    if (!gefunden) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(gefunden);
  EXPECT_EQ(s.get_json("/api/betrieb")["updates"]["protokoll"][0]["text"], "Version 99.0.0 gefunden");

  // A window's open form holds a pending installation back.
  EXPECT_EQ(s.post_json("/api/betrieb/eingabe", {{"offen", true}})["ok"], true);
  EXPECT_TRUE(aktualisieren::eingabe_offen());
  s.post_json("/api/betrieb/eingabe", {{"offen", false}});
  EXPECT_FALSE(aktualisieren::eingabe_offen());
}

// Requests with the browser's session cookie.
struct Browser {
  const Server& s;
  std::string keks;
  test::HttpAntwort senden(const std::string& methode, const std::string& pfad, const Json& body = nullptr) {
    test::HttpAnfrage a;
    a.method = methode;
    a.url = s.url(pfad);
    a.headers = {"Content-Type: application/json", "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"};
    if (!keks.empty()) a.headers.push_back("Cookie: fendrel_sitzung=" + keks);
    if (!body.is_null()) a.body = body.dump();
    auto r = test::http(a);
    // A new session cookie replaces the old one, as a browser keeps it.
    auto gesetzt = r.header("set-cookie");
    if (gesetzt.rfind("fendrel_sitzung=", 0) == 0) keks = gesetzt.substr(16, gesetzt.find(';') - 16);
    return r;
  }
  std::string detail(const test::HttpAntwort& r) { return Json::parse(r.body)["detail"].get<std::string>(); }
};

TEST(ApiBetrieb, AccessPasswordSessionsAndSharing) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml",
                     "[connect]\ndienst = \"http://127.0.0.1:1\"\n[updates]\nfeed_url = \"http://127.0.0.1:1/f.json\"\n");
  netz::aktuell_setzen(netz::nur_hier());
  Server s(dir.path());
  Browser b{s, ""};

  struct Fall {
    Json body;
    std::string satz;
  };
  const std::vector<Fall> abgelehnt = {
      {{{"passwort", "lang genug 1"}, {"wiederholung", "lang genug 2"}}, "Die beiden Eingaben sind nicht gleich."},
      {{{"passwort", "kurz"}, {"wiederholung", "kurz"}}, "Das Passwort braucht mindestens 8 Zeichen."},
  };
  for (const auto& f : abgelehnt) {
    auto r = b.senden("POST", "/api/betrieb/passwort", f.body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(b.detail(r), f.satz);
  }
  EXPECT_FALSE(zugang::zustand(dir.path()).passwort_gesetzt);

  // Setting it gives this browser a session; the answer says only that one is set.
  auto r = b.senden("POST", "/api/betrieb/passwort", {{"passwort", "lang genug 1"}, {"wiederholung", "lang genug 1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["zugang"]["geschuetzt"], true);
  EXPECT_EQ(r.body.find("lang genug"), std::string::npos);
  const auto keks = r.header("set-cookie");
  EXPECT_NE(keks.find("; HttpOnly; SameSite=Lax"), std::string::npos) << keks;
  EXPECT_EQ(keks.find("Secure"), std::string::npos);
  const auto erster = b.keks;
  EXPECT_EQ(test::http_get(s.url("/api/betrieb")).status, 401);
  auto zugang = Json::parse(b.senden("GET", "/api/betrieb").body)["zugang"];
  ASSERT_EQ(zugang["sitzungen"].size(), 1u);
  EXPECT_EQ(zugang["sitzungen"][0]["geraet"], zugang::geraetename("Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"));

  // Changing it needs the current one; a change ends every earlier session.
  const Json neu = {{"passwort", "noch laenger 2"}, {"wiederholung", "noch laenger 2"}};
  for (const auto& bisher : {Json(nullptr), Json("falsch geraten")}) {
    Json body = neu;
    if (!bisher.is_null()) body["bisher"] = bisher;
    r = b.senden("POST", "/api/betrieb/passwort", body);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(b.detail(r), "Das bisherige Passwort stimmt nicht.");
  }
  Json body = neu;
  body["bisher"] = "lang genug 1";
  // The throttle after two failures: wait it out rather than fail by timing.
  while (zugang::gesperrt_bis(dir.path()) > static_cast<double>(std::time(nullptr)) - 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r = b.senden("POST", "/api/betrieb/passwort", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(b.keks, erster);
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), erster));
  EXPECT_TRUE(zugang::sitzung_gueltig(dir.path(), b.keks));

  // Sharing: the certificate is named as missing; once it is there the
  // switch holds although the home certificate could not be fetched.
  r = b.senden("POST", "/api/betrieb/freigabe", {{"an", true}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(b.detail(r), "Dafür fehlt noch ein Zertifikat.");
  netz::erzeuge(dir.path());
  r = b.senden("POST", "/api/betrieb/freigabe", {{"an", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["heimnetz"]["freigabe"], true);
  EXPECT_EQ(j["heimnetz"]["neustart_noetig"], true);
  EXPECT_EQ(j["heimnetz"]["zertifikat"]["vorhanden"], true);
  EXPECT_EQ(j["heimnetz"]["zertifikat"]["gueltig_bis"].get<std::string>().size(), 10u);
  EXPECT_EQ(j["zertifikat"]["echt"], false);
  EXPECT_FALSE(j["zertifikat"]["hinweis"].get<std::string>().empty());
  EXPECT_TRUE(config::load_settings(dir.path()).netz.freigabe());

  // Removing the protection is refused while the server listens in the home network.
  netz::Bindung offen;
  offen.host = "0.0.0.0";
  netz::aktuell_setzen(offen);
  const Json weg = {{"passwort", ""}, {"wiederholung", ""}, {"bisher", "noch laenger 2"}};
  r = b.senden("POST", "/api/betrieb/passwort", weg);
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(zugang::zustand(dir.path()).passwort_gesetzt);
  netz::aktuell_setzen(netz::nur_hier());
  r = b.senden("POST", "/api/betrieb/passwort", weg);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["zugang"]["geschuetzt"], false);
  EXPECT_FALSE(r.has_header("set-cookie"));
  EXPECT_FALSE(zugang::zustand(dir.path()).passwort_gesetzt);
  netz::aktuell_setzen(std::nullopt);
}

// Sample data: every page the front end opens has something to show, the
// banner offers the way out, and the way out removes them.
TEST(ApiBetrieb, SampleDataFillEveryPageAndTheBannersWayOutRemovesThem) {
  test::TempDir dir;
  beispiele::anlegen(dir.path());
  config::update_settings(dir.path(), [](config::Settings& e) { e.updates.set_feed_url("http://127.0.0.1:1/f.json"); });
  {
    Server s(dir.path());
    auto rahmen = s.get_json("/api/rahmen");
    ASSERT_FALSE(rahmen["baender"].empty());
    const auto band = rahmen["baender"][0];
    EXPECT_EQ(band["art"], "beispiele");
    EXPECT_EQ(band["titel"], "Sie arbeiten mit Beispieldaten.");
    EXPECT_EQ(band["aktion"], "/betrieb/beispiele/entfernen");
    // Without own documents the way out still asks before the stock goes.
    EXPECT_EQ(band["frage"], "Die Beispieldaten entfernen? Der erfundene Bestand wird gelöscht.");

    auto liste = s.get_json("/api/belege");
    ASSERT_GE(liste["anzahl"].get<int>(), 3) << liste.dump().substr(0, 400);
    const auto id = liste["belege"][0]["id"].get<std::int64_t>();
    auto beleg = s.get_json("/api/belege/" + std::to_string(id));
    EXPECT_FALSE(beleg["gruppen"].empty());
    auto uebersicht = s.get_json("/api/uebersicht");
    EXPECT_EQ(uebersicht["zahlen"]["stand"]["TOTAL"], liste["anzahl"]);
    EXPECT_GT(uebersicht["zahlen"]["einnahmen"].get<int>(), 0);
    EXPECT_GT(uebersicht["zahlen"]["ausgaben"].get<int>(), 0);
    EXPECT_FALSE(uebersicht["zuletzt"].empty());
    EXPECT_FALSE(uebersicht["pruefliste"].empty());
    EXPECT_FALSE(s.get_json("/api/einstellungen").empty());
    EXPECT_EQ(s.get_json("/api/einrichtung")["eingerichtet"], true);
    EXPECT_TRUE(s.get_json("/api/ausstattung")["texterkennung"]["pruefungen"].is_array());
    EXPECT_GT(s.get_json("/api/betrieb")["gefahr"]["belege"].get<int>(), 0);
  }
  // A document of the user's own among the samples is named before it goes.
  {
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    db::Transaktion t(conn);
    db::register_document(conn, std::string(64, 'f'), "r.pdf", "x.pdf", "/home/ich/r.pdf", 10, "2026-01-01T00:00:00");
    t.commit();
  }
  Server s(dir.path());
  EXPECT_EQ(s.get_json("/api/rahmen")["baender"][0]["frage"],
            "Sie haben 1 eigenen Beleg hinzugefügt. Er geht mit den Beispieldaten verloren. Trotzdem entfernen?");
  EXPECT_EQ(s.post_json("/api/betrieb/beispiele/entfernen", Json::object())["eingerichtet"], false);
  EXPECT_FALSE(beispiele::markiert(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "database"));
  // Now the folder is not set up: the route answers as every other does.
  EXPECT_EQ(s.post_json("/api/betrieb/beispiele/entfernen", Json::object(), 409)["detail"],
            "fendrel ist noch nicht eingerichtet.");
}

}  // namespace
}  // namespace fendrel::api
