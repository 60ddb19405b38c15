// Connecting a Google account through the routes of a real server, with the
// fake Google on loopback playing the browser's consent step.
#include <gtest/gtest.h>

#include "api/api_server.hpp"
#include "cli/cli_hilfen.hpp"
#include "fendrel/core/secrets.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/mail/gmail.hpp"
#include "fendrel/mail/google_anmeldung.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_google.hpp"
#include "support/mailnachricht.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::api {
namespace {

using util::Json;

// Runs the sign-in from the start request, through the consent step at the fake Google and the
// callback, to the stored account. The fixture points the client id, the client secret and the
// three Google addresses at the fake through environment variables, which are in place before
// SetUp runs. Each test then starts its own server on the temporary folder and talks to it over
// HTTP. Open sign-in operations live in the process and not in the folder, so SetUp and TearDown
// both clear them.
class ApiGoogle : public ::testing::Test {
 protected:
  void SetUp() override {
    mail::google::vorgaenge_leeren();
    // The value 0 applies to the whole process, so TearDown sets -1 again and later tests do not
    // run with it.
    mail::gmail_takt_setzen(0);
    test::cli::einrichten(dir_.path(), "http://127.0.0.1:9");
    // The database path comes from the settings of the folder, so the folder has to be set up
    // first. The schema is migrated here because the tests use the mailbox routes right after
    // starting their server.
    auto conn = db::connect(config::load_settings(dir_.path()).db_path());
    migrationsdienste::migrate(conn);
  }
  void TearDown() override {
    mail::gmail_takt_setzen(-1);
    mail::google::vorgaenge_leeren();
  }

  // Has to stay the first member: the variables below take client_id, client_secret and basis()
  // from it while they are constructed. Members go in reverse order, so the variables are gone
  // before the fake they point to.
  test::FakeGoogle google_;
  test::TempDir dir_;
  test::Umgebungsvariable pw_{"FENDREL_MASTER_PASSWORD", "haupt-geheim-123"};
  test::Umgebungsvariable anzeige_{"DISPLAY", nullptr};  // no browser is started in tests
  test::Umgebungsvariable wayland_{"WAYLAND_DISPLAY", nullptr};
  test::Umgebungsvariable env_id_{"FENDREL_GOOGLE_CLIENT_ID", google_.client_id};
  test::Umgebungsvariable env_geheim_{"FENDREL_GOOGLE_CLIENT_SECRET", google_.client_secret};
  test::Umgebungsvariable anmeldung_{"FENDREL_GOOGLE_ANMELDUNG", google_.basis()};
  test::Umgebungsvariable token_{"FENDREL_GOOGLE_TOKEN", google_.basis()};
  test::Umgebungsvariable gmail_{"FENDREL_GOOGLE_GMAIL", google_.basis()};
};

TEST_F(ApiGoogle, ConnectPollAndFetchThroughTheRoutes) {
  web::test_api::Server server(dir_.path());
  auto st = server.get_json("/api/postfach/google");
  EXPECT_EQ(st["technisch"], true);
  EXPECT_EQ(st["zustand"], "unbekannt");  // no approval file ships beside the test program

  // The last argument is the HTTP status the call has to answer with. "ich" has no domain part and
  // is refused before an operation is created.
  EXPECT_EQ(server.post_json("/api/postfach/google/start", {{"email", "ich"}}, 422)["detail"],
            "Bitte eine vollständige Google-Mailadresse eingeben.");
  auto start = server.post_json("/api/postfach/google/start", {{"email", "ich@gmail.example"}, {"versand", true}});
  // The fixture takes DISPLAY and WAYLAND_DISPLAY away, so the start reports that no browser
  // opened and leaves the link to the user. The operation is created all the same.
  EXPECT_EQ(start["geoeffnet"], false);
  EXPECT_EQ(start["meldung"], "Der Browser ließ sich nicht öffnen. Bitte den Link unten öffnen.");
  // Stops the test here, because the next line would throw on a value that is not a string.
  ASSERT_TRUE(start["vorgang"].is_string());
  const auto nummer = start["vorgang"].get<std::string>();
  auto v = server.get_json("/api/postfach/google/vorgang/" + nummer);
  EXPECT_EQ(v["ergebnis"], "offen");
  // The address typed at the start is not reported yet. It appears below only after Google's
  // consent has come back through the callback.
  EXPECT_EQ(v["email"], "");

  // The browser goes to Google and is sent back to our own callback on this server's port.
  const auto zurueck = google_.zustimmen(start["url"].get<std::string>());
  // rfind with position 0 compares only the beginning, so this checks for a prefix. It asserts
  // because the address is fetched next.
  ASSERT_EQ(zurueck.rfind(server.url("/api/postfach/google/callback?"), 0), 0u) << zurueck;
  auto seite = test::http_get(zurueck);
  EXPECT_EQ(seite.status, 200);
  EXPECT_NE(seite.body.find("ich@gmail.example ist mit fendrel verbunden."), std::string::npos);
  // A reload of the page does not connect twice.
  auto nochmal = test::http_get(zurueck);
  EXPECT_EQ(nochmal.status, 400);
  EXPECT_NE(nochmal.body.find("Google-Verbindung fehlgeschlagen: Diese Google-Anmeldung ist bereits abgeschlossen."),
            std::string::npos);

  // The page polls this route. The same number that answered "offen" above now carries the result
  // and the connected account.
  v = server.get_json("/api/postfach/google/vorgang/" + nummer);
  EXPECT_EQ(v["ergebnis"], "erfolg");
  EXPECT_EQ(v["konto"], "ich@gmail.example");
  EXPECT_EQ(v["email"], "ich@gmail.example");

  auto p = server.get_json("/api/postfach");
  ASSERT_EQ(p["konten"].size(), 1u);
  EXPECT_EQ(p["konten"][0]["auth"], "google");
  // The reply says that a credential is stored but must not contain it: the search two lines down
  // covers the whole reply, not one field.
  EXPECT_EQ(p["konten"][0]["passwort_da"], true);
  EXPECT_EQ(p["google_verfuegbar"], true);
  EXPECT_EQ(p.dump().find("1//refresh"), std::string::npos);

  // Fetching now reads the mailbox through the Gmail API.
  google_.hinzufuegen({"", test::test_mail("Rechnung", "a@lieferant.de",
                                           {{"R.pdf", "application/pdf", test::test_pdf(), ""}}, "r1@lieferant.de")});
  auto abruf = server.post_json("/api/postfach/abrufen", Json::object());
  // One message was added to the fake mailbox after connecting, so exactly one is new. The reply
  // is printed on failure because it holds the reason.
  EXPECT_EQ(abruf["abruf"]["neu"], 1) << abruf["abruf"].dump();
  // The message view reads it fresh from Gmail.
  const auto id = abruf["nachrichten"][0]["id"].get<std::int64_t>();
  auto ansicht = server.get_json("/api/postfach/nachricht/" + std::to_string(id));
  EXPECT_EQ(ansicht["betreff"], "Rechnung");
  EXPECT_TRUE(ansicht["fehler"].is_null()) << ansicht.dump();

  // Removing it on the mailbox page revokes the access at Google, as the accounts page does.
  const auto entfernt = server.post_json("/api/postfach/konto/entfernen", {{"name", p["konten"][0]["name"]}});
  EXPECT_EQ(entfernt["meldung"], "Konto getrennt und lokale Abrufdaten gelöscht. Bereits importierte Belege bleiben erhalten.");
  // Counted at the fake, so it proves that the revocation reached Google and that the account did
  // not just vanish from the local list.
  EXPECT_EQ(google_.zahl("/revoke"), 1);
  EXPECT_TRUE(entfernt["konten"].empty());
}

// Covers the ways a sign-in ends without an account: refused at Google, cancelled in the program,
// and a number or state that was never issued.
TEST_F(ApiGoogle, RefusalCancelAndUnknownOperations) {
  web::test_api::Server server(dir_.path());
  // Set before the consent step, which then sends the browser back with this error instead of a
  // code.
  google_.verweigern = "access_denied";
  auto a = server.post_json("/api/postfach/google/start", {{"email", "ich@gmail.example"}});
  auto seite = test::http_get(google_.zustimmen(a["url"].get<std::string>()));
  EXPECT_NE(seite.body.find("Die Google-Anmeldung wurde abgebrochen oder nicht erlaubt."), std::string::npos);
  // The refusal has to close the operation as well, otherwise a page that polls it would wait on
  // "offen".
  EXPECT_EQ(server.get_json("/api/postfach/google/vorgang/" + a["vorgang"].get<std::string>())["ergebnis"], "fehler");

  // This operation never goes to Google. It is cancelled while still open, so the refusal set
  // above plays no part in it.
  auto b = server.post_json("/api/postfach/google/start", {{"email", "ich@gmail.example"}});
  const auto nb = b["vorgang"].get<std::string>();
  auto c = server.post_json("/api/postfach/google/vorgang/" + nb + "/abbrechen", Json::object());
  EXPECT_EQ(c["ergebnis"], "abgebrochen");
  EXPECT_EQ(c["meldung"], "Die Google-Anmeldung wurde abgebrochen.");

  server.get_json("/api/postfach/google/vorgang/unbekannt", 404);
  server.post_json("/api/postfach/google/vorgang/unbekannt/abbrechen", Json::object(), 404);
  // A return nobody started, without session or state.
  auto fremd = test::http_get(server.url("/api/postfach/google/callback?state=erfunden&code=x"));
  EXPECT_EQ(fremd.status, 400);
  // Checked last, so it covers the refusal, the cancelled operation and the invented callback
  // together.
  EXPECT_TRUE(config::load_settings(dir_.path()).mail.accounts().empty());
}

// Google returns the browser to 127.0.0.1 of this computer, so only a browser
// there can start the sign-in: a signed-in device elsewhere in the home
// network, or a request through a proxy, is told where to do it; a build
// without a client says so without naming a setting.
TEST_F(ApiGoogle, StartOnlyAtThisComputerAndOnlyWithAClient) {
  web::test_api::Server server(dir_.path());
  zugang::setze_passwort(dir_.path(), "ein gutes Passwort");
  // With a password set, requests need a session. The cookie goes with each request here, so the
  // 409 answers come from the place of the request and not from a missing login.
  const auto keks = "Cookie: fendrel_sitzung=" + zugang::erzeuge_sitzung(dir_.path(), "");
  const std::string FREMD =
      "Google lässt sich nur am fendrel-Rechner selbst verbinden. Öffnen Sie fendrel dort (App-Fenster oder "
      "http://127.0.0.1 im Browser) und wählen Sie dort „Mit Google verbinden“. Danach ruft auch dieses Gerät die "
      "Belege ab.";
  struct Fall {
    const char* name;
    std::vector<std::string> kopf;
    std::string quelle;
    long status;
  };
  for (const auto& f : {Fall{"another device", {}, "127.0.0.2", 409},
                        Fall{"through a proxy", {"X-Forwarded-For: 192.168.1.20"}, "", 409},
                        Fall{"this computer", {}, "", 200}}) {
    SCOPED_TRACE(f.name);
    test::HttpAnfrage a{"POST", server.url("/api/postfach/google/start"), f.kopf,
                        Json{{"email", "ich@gmail.example"}}.dump(), f.quelle};
    // The content type and the cookie are added to the headers of the case, so the proxy case
    // differs from the plain one only by X-Forwarded-For.
    a.headers.push_back("Content-Type: application/json");
    a.headers.push_back(keks);
    const auto r = test::http(a);
    ASSERT_EQ(r.status, f.status) << r.body;
    const auto j = Json::parse(r.body);
    if (f.status == 409) {
      EXPECT_EQ(j["detail"], FREMD);
    } else {
      EXPECT_TRUE(j["vorgang"].is_string());
      // The callback address is a query parameter of the Google link and therefore
      // percent-encoded. The search has to use the encoded form.
      EXPECT_EQ(j["url"].get<std::string>().find(
                    mail::google::url_kodieren(server.url("/api/postfach/google/callback"))) != std::string::npos,
                true)
          << j["url"];
    }
  }

  // The server is already running and has just answered 200 on the same route, so the client
  // settings are read with each request and not once at the start.
  test::Umgebungsvariable ohne("FENDREL_GOOGLE_CLIENT_SECRET", nullptr);
  test::HttpAnfrage a{"POST", server.url("/api/postfach/google/start"), {"Content-Type: application/json", keks},
                      Json{{"email", "ich@gmail.example"}}.dump(), ""};
  const auto r = test::http(a);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(Json::parse(r.body)["detail"], "Die Google-Verbindung ist in diesem Build nicht eingerichtet.");
  // The mailbox page has to give the same sentence as the refused start, so the user learns it
  // before trying.
  const auto seite = Json::parse(test::http({"GET", server.url("/api/postfach"), {keks}, "", ""}).body);
  EXPECT_EQ(seite["google"]["zustand"], "nicht_eingerichtet");
  EXPECT_EQ(seite["google"]["satz"], "Die Google-Verbindung ist in diesem Build nicht eingerichtet.");
}

// Over TLS the return cannot come to the same port: it goes to the plain
// window port of this computer, and without one the start says to open the
// app window.
TEST_F(ApiGoogle, OverTlsTheReturnGoesToTheWindowPort) {
  // The certificate files have to exist before tls_paare can name them for the server options.
  netz::erzeuge(dir_.path());
  const auto [zert, schluessel] = netz::tls_paare(dir_.path());
  auto app = web::create_app(dir_.path(), web::Ordner{dir_.path() / "static", dir_.path() / "lizenzen"});
  web::HttpServer::Optionen opt;
  opt.tls_zertifikat = zert;
  opt.tls_schluessel = schluessel;
  // The handler keeps a reference to app, which is declared earlier and so outlives the server.
  web::HttpServer server([&app](web::Request& q) { return app->bearbeiten(q); }, opt);
  // Port 0 lets the system choose a free port; server.port() gives the real one.
  ASSERT_TRUE(server.binden("127.0.0.1", 0));
  std::thread faden([&server] { server.bedienen(); });
  // A failing ASSERT leaves the function at once, and destroying a std::thread that is still
  // joinable ends the program. This guard is declared after the thread and so runs before it on
  // every way out. stoppen has to come before join, because bedienen returns only after it. The
  // binding is cleared because it belongs to the process.
  struct Ende {
    web::HttpServer& server;
    std::thread& faden;
    ~Ende() {
      netz::aktuell_setzen(std::nullopt);
      server.stoppen();
      faden.join();
    }
  } ende{server, faden};
  auto start = [&] {
    test::HttpAnfrage a{"POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/api/postfach/google/start",
                        {"Content-Type: application/json"}, Json{{"email", "ich@gmail.example"}}.dump(), ""};
    // The client does not know the authority that issued this certificate, so it is told to accept
    // it.
    a.zertifikat_egal = true;
    return test::http(a);
  };
  // First case: TLS is on and no window port is given, so there is no plain address for the return
  // and the start is refused with 409.
  netz::Bindung ohne_fenster = netz::nur_hier();
  ohne_fenster.tls = true;
  netz::aktuell_setzen(ohne_fenster);
  auto r = start();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json::parse(r.body)["detail"],
            "Für die Google-Anmeldung braucht fendrel eine Verbindung ohne TLS auf 127.0.0.1. Öffnen Sie fendrel im "
            "App-Fenster.");
  // Second case: only the window port is added. Nothing has to listen on 4711, because the test
  // only looks for this port in the link and never follows it.
  auto mit_fenster = ohne_fenster;
  mit_fenster.fenster_port = 4711;
  netz::aktuell_setzen(mit_fenster);
  r = start();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(Json::parse(r.body)["url"].get<std::string>().find(
                mail::google::url_kodieren("http://127.0.0.1:4711/api/postfach/google/callback")),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace fendrel::api
