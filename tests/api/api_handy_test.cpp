// The phone page's steps and the share key against a live server. The
// vendor's service is pointed at a closed port on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <thread>

#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using test::http;

// Runs the real application behind an HTTP server on a free loopback port for as long as the
// object lives, and sends requests to it. The constructor binds and then serves on its own thread,
// the destructor stops and joins. get and post go through anfrage, which adds the session cookie
// once keks is set. The tests walk through the phone page's steps and the share key by request and
// check the folder beside the replies.
class Server {
 public:
  explicit Server(const fs::path& data_dir) {
    app_ = create_app(data_dir, Ordner{data_dir / "static", data_dir / "lizenzen"});
    server_ = std::make_unique<HttpServer>([this](Request& r) { return app_->bearbeiten(r); });
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~Server() {
    // Stopping comes first: the thread is inside bedienen, and join would wait for it without end.
    server_->stoppen();
    faden_.join();
  }
  test::HttpAntwort post(const std::string& pfad) { return anfrage("POST", pfad); }
  test::HttpAntwort get(const std::string& pfad) { return anfrage("GET", pfad); }
  // Sent along once a password is set.
  std::string keks;

 private:
  test::HttpAntwort anfrage(const std::string& methode, const std::string& pfad) {
    std::vector<std::string> kopf;
    if (!keks.empty()) kopf.push_back("Cookie: fendrel_sitzung=" + keks);
    return http({methode, "http://127.0.0.1:" + std::to_string(server_->port()) + pfad, kopf, "", ""});
  }

 private:
  // The handler of server_ calls app_, so app_ is declared first and destroyed last.
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

// Gives an empty text when the reply has no "detail", so a comparison fails with a readable
// message. A body that is not JSON throws.
std::string detail(const test::HttpAntwort& a) { return util::Json::parse(a.body).value("detail", ""); }

TEST(ApiHandy, StepsSayWhatIsMissingUntilSharingWaitsForARestart) {
  test::TempDir dir;
  Server s(dir.path());
  // The folder has no config.toml yet, and the page answers 409 until the next line writes one.
  // The server is not restarted in between.
  EXPECT_EQ(s.get("/api/handy").status, 409);
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n[connect]\ndienst = \"http://127.0.0.1:1\"\n");
  // The binding is a value of the process, not of this server. It is set here to loopback only and
  // cleared in the last line of the test.
  netz::aktuell_setzen(netz::nur_hier());

  auto j = util::Json::parse(s.get("/api/handy").body);
  EXPECT_EQ(j["bereit"], false);
  EXPECT_EQ(j["namen"], util::Json::array());
  EXPECT_EQ(j["adressen"], util::Json::array());
  // Compares the whole object, so no other field may appear while there is no real certificate.
  EXPECT_EQ(j["echt"], (util::Json{{"da", false}}));
  EXPECT_EQ(j["schritte"]["passwort"], false);
  EXPECT_EQ(j["schritte"]["gueltig_bis"], "");
  EXPECT_EQ(j["schritte"]["neustart_moeglich"], false);  // run from the build tree

  auto a = s.post("/api/handy/freigabe");
  EXPECT_EQ(a.status, 422);
  // The refusal lists what is still missing. Once the password is set, the same request below
  // names only the certificate.
  EXPECT_EQ(detail(a), "Dafür fehlt noch ein Passwort und ein Zertifikat.");
  zugang::setze_passwort(dir.path(), "lang genug 123");
  // From the moment a password exists, a request without a session is turned away. The cookie for
  // the rest of the test is therefore created only now.
  EXPECT_EQ(s.get("/api/handy").status, 401);
  s.keks = zugang::erzeuge_sitzung(dir.path(), "");
  EXPECT_EQ(detail(s.post("/api/handy/freigabe")), "Dafür fehlt noch ein Zertifikat.");
  a = s.post("/api/handy/irgendwas");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "Diese Aktion gibt es nicht: irgendwas");

  // The authority for the phone exists only after the certificate step.
  a = s.get("/zertifikat.crt");
  // A missing certificate answers with a JSON sentence and not with an empty download.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(detail(a), "Noch kein Zertifikat erzeugt.");
  j = util::Json::parse(s.post("/api/handy/zertifikat").body);
  EXPECT_EQ(j["schritte"]["zertifikat"], true);
  EXPECT_EQ(j["schritte"]["stelle"], true);
  // The date depends on the day the test runs, so only its length is checked, ten characters as in
  // 2034-05-01.
  EXPECT_EQ(j["schritte"]["gueltig_bis"].get<std::string>().size(), 10u);
  a = s.get("/zertifikat.crt");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/x-x509-ca-cert");
  EXPECT_EQ(a.header("content-disposition"), "attachment; filename=\"fendrel-zertifikat.crt\"; filename*=UTF-8''fendrel-zertifikat.crt");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a variable of its
  // own. The body is binary DER, so the length comes from size().
  const auto* p = reinterpret_cast<const unsigned char*>(a.body.data());
  X509* ca = d2i_X509(nullptr, &p, static_cast<long>(a.body.size()));
  ASSERT_NE(ca, nullptr);
  // The value 1 means a version 3 certificate whose basic constraints mark it as an authority. A
  // phone can trust it as the issuer, which a plain server certificate would not allow.
  EXPECT_EQ(X509_check_ca(ca), 1);
  X509_free(ca);

  // Sharing switches on although the home certificate could not be fetched;
  // the running server still listens here only.
  a = s.post("/api/handy/freigabe");
  // The service is configured at a port where nobody answers. That costs only the real certificate
  // and is told in "meldung"; sharing itself is switched on.
  ASSERT_EQ(a.status, 200);
  j = util::Json::parse(a.body);
  EXPECT_EQ(j["schritte"]["freigabe"], true);
  EXPECT_EQ(j["schritte"]["neustart_noetig"], true);
  EXPECT_EQ(j["bereit"], false);
  EXPECT_NE(j["meldung"].get<std::string>().find("gerade nicht erreichbar"), std::string::npos);
  EXPECT_EQ(j["echt"]["da"], false);
  // Reading a missing key of a non-const Json gives null, so this holds for an absent field and
  // for an explicit null.
  EXPECT_TRUE(j["echt"]["tage_uebrig"].is_null());
  // Read from the folder again: the choice is stored and takes effect at the next start, while
  // "bereit" stays false for the running server.
  EXPECT_TRUE(config::load_settings(dir.path()).netz.freigabe());
  // The sentence belongs to the reply of the step. Loading the page again does not repeat it.
  EXPECT_FALSE(util::Json::parse(s.get("/api/handy").body).contains("meldung"));

  // A restart that is already noted in the folder blocks a second one with 409. Without the note
  // the route tries for itself and fails with 422, since the page reported above that this program
  // cannot restart itself.
  starter::neustart_absicht_schreiben(dir.path());
  a = s.post("/api/handy/neustart");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(detail(a), "fendrel startet bereits neu");
  starter::neustart_absicht_loeschen(dir.path());
  a = s.post("/api/handy/neustart");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(detail(a), "fendrel konnte sich nicht selbst neu starten. Bitte von Hand beenden und wieder öffnen.");
  netz::aktuell_setzen(std::nullopt);
}

// Creates two keys in a row: each is shown in the reply that creates it, and the second replaces
// the first.
TEST(ApiTeilen, NewKeyShownOnceAndTheOldOneStopsWorking) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  auto j = util::Json::parse(s.get("/api/teilen").body);
  EXPECT_EQ(j["schluessel"], (util::Json{{"vorhanden", false}, {"erstellt", ""}}));
  EXPECT_EQ(j["iphone"], util::Json::array());  // sharing off
  EXPECT_EQ(j["mac"], "");
  // Signing the shortcut needs a Mac: without the file no link, but what works instead.
  EXPECT_EQ(j["datei"], "");
  EXPECT_NE(j["datei_hinweis"].get<std::string>().find("„Hochladen“"), std::string::npos);

  const auto angelegt = util::Json::parse(s.post("/api/teilen/schluessel").body);
  // The QR code arrives as SVG text that starts with its tag, ready to be placed in the page.
  EXPECT_EQ(angelegt["neu_qr"].get<std::string>().rfind("<svg", 0), 0u);
  auto erster = angelegt["neu"].get<std::string>();
  auto zweiter = util::Json::parse(s.post("/api/teilen/schluessel").body)["neu"].get<std::string>();
  EXPECT_NE(erster, zweiter);
  // Checked against the folder and not through a reply, since this is what decides whether an
  // upload with that key is accepted.
  EXPECT_FALSE(teilen::gueltig(dir.path(), erster));
  EXPECT_TRUE(teilen::gueltig(dir.path(), zweiter));
  j = util::Json::parse(s.get("/api/teilen").body);
  EXPECT_FALSE(j.contains("neu"));
  EXPECT_EQ(j["schluessel"]["vorhanden"], true);
  // Searches the whole reply for the key, so it may not turn up under another field name either.
  EXPECT_EQ(j.dump().find(zweiter), std::string::npos);

  j = util::Json::parse(s.post("/api/teilen/schluessel/entfernen").body);
  EXPECT_EQ(j["schluessel"]["vorhanden"], false);
  EXPECT_FALSE(teilen::gueltig(dir.path(), zweiter));
}

// A build that ships the signed shortcut links it, and the link answers.
TEST(ApiTeilen, AShippedShortcutIsLinkedAndServed) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  fs::create_directories(dir / "static");
  // The content only has to be recognisable, because the test compares it with what the link
  // delivers.
  util::write_atomic(dir / "static" / "fendrel-teilen.shortcut", "AEA1 signiert");
  Server s(dir.path());
  auto j = util::Json::parse(s.get("/api/teilen").body);
  // The link is a path from the root of the server, so it can be requested below exactly as it was
  // reported.
  EXPECT_EQ(j["datei"], "/static/fendrel-teilen.shortcut");
  EXPECT_EQ(j["datei_hinweis"], "");
  auto a = s.get(j["datei"].get<std::string>());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "AEA1 signiert");
}

}  // namespace
}  // namespace fendrel::api
