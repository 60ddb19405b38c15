// Login, lockout, local reset and the activity log against a live server.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fendrel/federation/zugang.hpp"
#include "fendrel/federation/zugang_retten.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using test::http;
using test::HttpAnfrage;

const std::string PW = "ein gutes Passwort";

// Runs the whole app on a thread of its own for the lifetime of the object, so the tests talk to
// it over real HTTP while also changing the data directory directly.
class Server {
 public:
  explicit Server(const fs::path& data_dir) : dir_(data_dir) {
    app_ = create_app(data_dir, Ordner{data_dir / "static", data_dir / "lizenzen"});
    // The handler captures this and uses app_. Since app_ is declared before server_, it is
    // destroyed after it and outlives the handler.
    server_ = std::make_unique<HttpServer>([this](Request& r) { return app_->bearbeiten(r); });
    // Port 0 lets the system pick a free port. Binding happens before the thread starts, so url()
    // can already ask for the real port.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Server() {
    // The order matters: join waits until bedienen has returned, which stoppen brings about, and a
    // thread still joinable at its destruction would end the program.
    server_->stoppen();
    faden_.join();
  }
  std::string url(const std::string& pfad) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad; }
  test::HttpAntwort post(const std::string& pfad, const util::Json& body, std::vector<std::string> kopf = {},
                         const std::string& quelle = "") {
    // kopf is a copy, so the content type is added to the case's own headers without changing the
    // caller's list.
    kopf.push_back("Content-Type: application/json");
    return http({"POST", url(pfad), kopf, body.dump(), quelle});
  }
  test::HttpAntwort get(const std::string& pfad, std::vector<std::string> kopf = {}) {
    return http({"GET", url(pfad), kopf, "", ""});
  }

 private:
  fs::path dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

// An answer without a detail field gives an empty string, so a comparison fails with a readable
// text instead of an exception.
std::string detail(const test::HttpAntwort& a) { return util::Json::parse(a.body).value("detail", ""); }

// The wait after the last failure has passed.
void warten_vorbei(const fs::path& dir) {
  // Moves the time of the last failure 1000 seconds back instead of sleeping. The failure count
  // stays as it is, so the next wrong password still counts as the following attempt.
  zugang::aendern(dir, [](util::Json& j) {
    if (j.contains("letzter_fehlversuch")) j["letzter_fehlversuch"] = j["letzter_fehlversuch"].get<double>() - 1000;
    return true;
  });
}

// Cuts the value out of the header: in "fendrel_sitzung=abc; Max-Age=1" the equals sign is at 15
// and the semicolon at 19, so 19 - 15 - 1 = 3 characters are taken.
std::string keks_aus(const test::HttpAntwort& a) {
  auto k = a.header("set-cookie");
  auto gleich = k.find('=');
  return k.substr(gleich + 1, k.find(';') - gleich - 1);
}

TEST(ApiAnmelden, LoginLockoutSessionAndLogout) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  // Before a password exists a login is simply wrong.
  auto a = s.post("/api/anmelden", {{"passwort", PW}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(detail(a), "Das Passwort stimmt nicht.");

  // The password is written to the data directory while the server is running. The 401 below shows
  // that the next request already goes by it.
  zugang::setze_passwort(dir.path(), PW);
  EXPECT_EQ(s.get("/api/protokoll").status, 401);
  // The login state can be read without a session. The request comes straight from this computer
  // without proxy headers, hence lokal is true.
  EXPECT_EQ(util::Json::parse(s.get("/api/anmelden").body), (util::Json{{"wartet", 0}, {"lokal", true}}));

  // Ten wrong passwords, each checked after the wait before it.
  const std::regex warten_satz(R"(Zu viele Versuche\. Bitte (\d+) Sekunden? warten\.)");
  for (int versuch = 1; versuch <= 10; ++versuch) {
    a = s.post("/api/anmelden", {{"passwort", "falsch"}});
    EXPECT_EQ(a.status, 403);
    std::smatch m;
    const auto satz = detail(a);
    if (versuch < 5) {
      EXPECT_EQ(satz, "Das Passwort stimmt nicht.") << versuch;  // waits below a whole second
    } else {
      // This has to be an ASSERT, because the next line reads the captured number and would
      // convert an empty match.
      ASSERT_TRUE(std::regex_match(satz, m, warten_satz)) << versuch << ": " << satz;
      EXPECT_LT(std::stoi(m[1]), zugang::wartezeit(versuch));
    }
    // After the tenth failure the time is left alone, so the lockout is still running for the
    // steps that follow.
    if (versuch < 10) warten_vorbei(dir.path());
  }
  // Locked out: the right password is refused and not counted.
  a = s.post("/api/anmelden", {{"passwort", PW}});
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(std::regex_match(detail(a), warten_satz)) << detail(a);
  EXPECT_FALSE(a.has_header("set-cookie"));
  auto lage = util::Json::parse(s.get("/api/anmelden").body);
  // The seconds left depend on how fast the test runs, so a range from 1 to 30 is checked instead
  // of one value.
  EXPECT_GT(lage["wartet"].get<int>(), 0);
  EXPECT_LE(lage["wartet"].get<int>(), 30);
  // Still ten: the attempt refused during the lockout has not raised the count.
  EXPECT_EQ(zugang::rohdaten(dir.path())["fehlversuche"], 10);

  warten_vorbei(dir.path());
  // The session's device name, checked further down, is derived from this User-Agent.
  a = s.post("/api/anmelden", {{"passwort", PW}}, {"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0"});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(util::Json::parse(a.body), (util::Json{{"angemeldet", true}}));
  const auto setze = a.header("set-cookie");
  // 2592000 seconds are 30 days of 86400 seconds.
  for (const char* teil : {"fendrel_sitzung=", "Max-Age=2592000", "HttpOnly", "SameSite=Lax"})
    EXPECT_NE(setze.find(teil), std::string::npos) << setze;
  EXPECT_EQ(setze.find("Secure"), std::string::npos);  // plain HTTP
  EXPECT_EQ(util::Json::parse(s.get("/api/anmelden").body)["wartet"], 0);
  EXPECT_EQ(zugang::sitzungen(dir.path()).front().geraet, "Linux-Rechner · Firefox");

  const auto keks = "Cookie: fendrel_sitzung=" + keks_aus(a);
  EXPECT_EQ(s.get("/api/protokoll", {keks}).status, 200);
  // Logging out ends the session on the server: a copied cookie dies too.
  EXPECT_EQ(s.post("/abmelden", util::Json::object(), {keks}).status, 303);
  EXPECT_EQ(s.get("/api/protokoll", {keks}).status, 401);
}

TEST(ApiAnmelden, TheRightPasswordInALockoutsLastSecondIsToldToWait) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  zugang::setze_passwort(dir.path(), PW);
  // Three failures lock for one second; a third of it has passed.
  zugang::aendern(dir.path(), [](util::Json& j) {
    j["fehlversuche"] = 3;
    j["letzter_fehlversuch"] =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() - 0.3;
    return true;
  });
  auto a = s.post("/api/anmelden", {{"passwort", PW}});
  EXPECT_EQ(a.status, 403);
  // Of the one second 0.7 are left. The sentence rounds up to 1 and uses the singular, since a
  // wait of 0 seconds would make no sense to the reader.
  EXPECT_EQ(detail(a), "Zu viele Versuche. Bitte 1 Sekunde warten.");
  EXPECT_FALSE(a.has_header("set-cookie"));
  EXPECT_EQ(zugang::rohdaten(dir.path())["fehlversuche"], 3);  // refused unchecked, not counted
  warten_vorbei(dir.path());
  EXPECT_EQ(s.post("/api/anmelden", {{"passwort", PW}}).status, 200);
}

TEST(ApiAnmelden, ResetOnlyAtThisComputerWithTheCodeFromTheFile) {
  test::TempDir dir;
  Server s(dir.path());
  const std::string W = "/api/anmelden/wiederherstellung";
  // A password has to exist before it can be reset, so this request is refused before any code is
  // made.
  auto a = s.post(W, util::Json::object());
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "Es ist kein Zugangspasswort gesetzt.");
  zugang::setze_passwort(dir.path(), PW);

  // Not local: another client address, a proxy header, a network name.
  const std::string FREMD = "Öffnen Sie fendrel direkt auf dem Rechner, auf dem Ihre Belege liegen.";
  struct Fall {
    std::vector<std::string> kopf;
    std::string quelle;
  };
  for (const auto& f : std::vector<Fall>{{{}, "127.0.0.2"},
                                         {{"X-Forwarded-For: 192.168.1.20"}, ""},
                                         {{"Forwarded: for=192.168.1.20"}, ""}}) {
    a = s.post(W, util::Json::object(), f.kopf, f.quelle);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(detail(a), FREMD);
  }
  EXPECT_EQ(util::Json::parse(s.get("/api/anmelden", {"X-Forwarded-Host: fendrel.example"}).body)["lokal"], false);

  a = s.post(W, {{"aktion", "starten"}});
  ASSERT_EQ(a.status, 200);
  const auto pfad = util::Json::parse(a.body)["pfad"].get<std::string>();
  EXPECT_EQ(pfad, (dir / "Zugang-wiederherstellen.txt").string());
  EXPECT_EQ(a.body.find(util::strip(util::read_file(pfad))), std::string::npos);  // never the code
  // A request without an action answers with the path of the running recovery and does not start
  // another one.
  EXPECT_EQ(util::Json::parse(s.post(W, util::Json::object()).body)["pfad"], pfad);
  const auto code = util::strip(util::read_file(pfad));

  // A password that is too short does not use up the code: the same code is accepted in the next
  // request.
  a = s.post(W, {{"aktion", "setzen"}, {"code", code}, {"passwort", "kurz"}, {"wiederholung", "kurz"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "Das Passwort braucht mindestens 8 Zeichen.");
  a = s.post(W, {{"aktion", "setzen"}, {"code", code}, {"passwort", "neues Passwort"}, {"wiederholung", "neues Passwort"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(util::Json::parse(a.body), (util::Json{{"gesetzt", true}}));
  // A successful reset removes the file, so its code cannot be read from there again.
  EXPECT_FALSE(fs::exists(pfad));
  EXPECT_EQ(s.post("/api/anmelden", {{"passwort", "neues Passwort"}}).status, 200);

  // Five wrong codes end the code and its file.
  s.post(W, {{"aktion", "starten"}});
  // The password "x" is too short as well, yet the answer speaks of the code: the code is checked
  // first.
  for (int i = 0; i < 5; ++i) {
    a = s.post(W, {{"aktion", "setzen"}, {"code", "falsch"}, {"passwort", "x"}, {"wiederholung", "x"}});
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(detail(a),
              "Der Wiederherstellungscode ist ungültig oder abgelaufen. Starten Sie die Wiederherstellung erneut.");
  }
  EXPECT_FALSE(fs::exists(pfad));
  // Once the code has ended there is nothing to show, and the answer asks for a new start.
  a = s.post(W, {{"aktion", "zeigen"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "Starten Sie zuerst die Wiederherstellung.");
  a = s.post(W, {{"aktion", "loeschen"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "Unbekannte Aktion.");
}

TEST(ApiAnmelden, ActivityLogNeedsTheSetUp) {
  test::TempDir dir;
  Server s(dir.path());
  EXPECT_EQ(s.get("/api/protokoll").status, 409);
  // Writing config.toml is enough to turn the 409 into a 200, without restarting the server.
  util::write_atomic(dir / "config.toml", "[scheduler]\nenabled = false\nvorgabe_an = true\n");
  auto a = s.get("/api/protokoll");
  ASSERT_EQ(a.status, 200);
  auto j = util::Json::parse(a.body);
  EXPECT_EQ(j["automatik"]["an"], false);
  // The automatic run is off by configuration, but no moment of switching it off has been
  // recorded, so this stays null.
  EXPECT_TRUE(j["automatik"]["aus_seit"].is_null());
  EXPECT_TRUE(j["letzter_lauf"].is_null());
  EXPECT_EQ(j["eintraege"], util::Json::array());
}

}  // namespace
}  // namespace fendrel::api
