// The share ways into the program, tested against a live server on 127.0.0.1.
#include "fendrel/web/uebergabe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/filing/teilen.hpp"
#include "fendrel/shell/weiterleitung.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/api/api_ablage.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "support/zertifikat.hpp"

namespace fendrel::web {
namespace {

using test::http;
using test::HttpAnfrage;
using util::Json;

// Starts with the PDF marker, which is enough to be accepted. Tests append a few characters when
// they need a different document, because equal content counts as already known.
const std::string PDF = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
// Set up and consented. An empty config.toml makes the upload routes answer 403, a missing one
// 409.
const std::string ZUSTIMMUNG = "[datenschutz]\nzustimmung = \"2026-01-02T10:00:00\"\nfassung = 1\n";

// Runs the real application behind an HTTP server in its own thread. Only the run starter is
// replaced: it notes the reason in laeufe instead of processing anything, so tests can tell
// whether an upload would have started a run.
class Uebergabe : public ::testing::Test {
 protected:
  void SetUp() override {
    uebergabe_laufstarter() = [this](const std::string&, const std::string& grund) { laeufe.push_back(grund); };
    util::write_atomic(dir / "config.toml", ZUSTIMMUNG);
    app = create_app(dir.path(), Ordner{dir / "static", dir / "lizenzen"});
    server = std::make_unique<HttpServer>([this](Request& q) { return app->bearbeiten(q); });
    // Port 0 lets the system pick a free port, which is why url() asks the server for it.
    ASSERT_TRUE(server->binden("127.0.0.1", 0));
    faden = std::thread([this] { server->bedienen(); });
  }
  void TearDown() override {
    // bedienen() has to return before the join can finish. The starter captures this fixture, so
    // it is cleared last, once no server thread can call it any more.
    server->stoppen();
    faden.join();
    uebergabe_laufstarter() = nullptr;
  }

  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + pfad;
  }

  // Only builds the request; the caller may still change it and then sends it with http(). The
  // same boundary has to appear in the header and in the body, or the form could not be taken
  // apart.
  HttpAnfrage post(const std::string& pfad, const std::vector<teilen::Datei>& dateien,
                   std::vector<std::string> kopf = {}) {
    auto grenze = teilen::neue_grenze();
    kopf.push_back("Content-Type: multipart/form-data; boundary=" + grenze);
    return HttpAnfrage{"POST", url(pfad), kopf, teilen::formular(dateien, grenze), {}};
  }

  // Dereferences the token without a check, so it must already exist in the data folder. It is
  // read again on each call.
  std::string token_kopf() { return std::string(teilen::KOPF_TOKEN) + ": " + *teilen::token_lesen(dir.path()); }

  // Counts uploaded documents through a connection of its own. Migrating first makes sure the
  // table exists even when no upload got through.
  std::int64_t belege() {
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    fendrel::migrationsdienste::migrate(conn);
    return conn.scalar("SELECT COUNT(*) FROM documents WHERE source = 'hochgeladen'").as_int();
  }

  // Members are destroyed in reverse order: the server goes before the app its handler calls, and
  // the app before the data folder.
  test::TempDir dir;
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::thread faden;
  std::vector<std::string> laeufe;
};

TEST_F(Uebergabe, ShortcutNeedsTheCurrentShareKey) {
  auto schluessel = teilen::neuer_schluessel(dir.path());
  std::vector<teilen::Datei> datei = {{"beleg.pdf", PDF}};
  struct Fall {
    std::vector<std::string> kopf;
    long status;
  };
  // A missing, a wrong and an empty key get the same status and the same text, so the answer does
  // not tell them apart.
  const std::vector<Fall> abgelehnt = {
      {{}, 401},
      {{"X-Fendrel-Schluessel: falsch"}, 401},
      {{"X-Fendrel-Schluessel:"}, 401},
  };
  for (const auto& f : abgelehnt) {
    auto a = http(post("/api/teilen/kurzbefehl", datei, f.kopf));
    EXPECT_EQ(a.status, f.status);
    EXPECT_EQ(a.body, "Der Schlüssel stimmt nicht. In fendrel unter Handy einen neuen erzeugen.");
  }
  EXPECT_EQ(belege(), 0);

  // Surrounding blanks are no part of the key.
  auto a = http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel:  " + schluessel + " "}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "1 Beleg übernommen, die Verarbeitung läuft.");
  EXPECT_EQ(belege(), 1);
  EXPECT_EQ(laeufe, std::vector<std::string>{"Kurzbefehl"});
  // The same file again is known; a refused one is named.
  a = http(post("/api/teilen/kurzbefehl", {{"beleg.pdf", PDF}, {"notiz.txt", "hallo"}},
                {"X-Fendrel-Schluessel: " + schluessel}));
  EXPECT_EQ(a.body, "1 war schon da. Nicht angenommen: notiz.txt (.txt)");
  // Still the one entry from before: an upload that brings nothing new starts no run.
  EXPECT_EQ(laeufe.size(), 1u);

  // A new key makes the old one useless at once; no key file, no uploads.
  auto neu = teilen::neuer_schluessel(dir.path());
  // The content is already known here, so only the key can be the reason for the refusal.
  EXPECT_EQ(http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel: " + schluessel})).status, 401);
  EXPECT_EQ(http(HttpAnfrage{"POST", url("/api/teilen/kurzbefehl"), {"X-Fendrel-Schluessel: " + neu}, "", {}}).status,
            422);
  teilen::entfernen(dir.path());
  EXPECT_EQ(http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel: " + neu})).status, 401);
  EXPECT_FALSE(teilen::lage(dir.path()).vorhanden);
}

TEST_F(Uebergabe, ShortcutBeforeSetUpAndWithoutConsent) {
  auto schluessel = teilen::neuer_schluessel(dir.path());
  std::vector<teilen::Datei> datei = {{"beleg.pdf", PDF}};
  // The configuration changes under the running server, so the route has to look at it for each
  // request and not just at start.
  util::write_atomic(dir / "config.toml", "");
  auto a = http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel: " + schluessel}));
  EXPECT_EQ(a.status, 403);
  std::filesystem::remove(dir / "config.toml");
  EXPECT_EQ(http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel: " + schluessel})).status, 409);
  // Still without a configuration, yet the answer is 401 and not 409: the key is checked before
  // the set-up state is told.
  EXPECT_EQ(http(post("/api/teilen/kurzbefehl", datei, {"X-Fendrel-Schluessel: x"})).status, 401);
}

TEST_F(Uebergabe, LocalRouteBeforeSetUpAndWithoutConsent) {
  std::vector<teilen::Datei> datei = {{"beleg.pdf", PDF}};
  util::write_atomic(dir / "config.toml", "");
  // The token does not depend on config.toml, so the request gets past the token check and fails
  // on the missing consent.
  EXPECT_EQ(http(post("/api/lokal/senden", datei, {token_kopf()})).status, 403);
  std::filesystem::remove(dir / "config.toml");
  auto a = http(post("/api/lokal/senden", datei, {token_kopf()}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(Json::parse(a.body)["detail"], "fendrel ist noch nicht eingerichtet.");
  EXPECT_TRUE(laeufe.empty());
}

TEST_F(Uebergabe, LocalRouteServesOnlyOurOwnForwardersOnThisComputer) {
  // The name contains the same quotes that enclose it in the form header. The accepted list below
  // shows them as single quotes.
  std::vector<teilen::Datei> datei = {{"brief \"neu\".pdf", PDF}};
  struct Fall {
    std::vector<std::string> kopf;
    std::string quelle;
    long status;
  };
  // Without the right token the answer is 401. A forwarded request or one from another address
  // gets 404 even though it carries the valid token.
  const std::vector<Fall> faelle = {
      {{}, "", 401},                                         // a local process without the token
      {{"X-Fendrel-Lokal: 00"}, "", 401},                     // a wrong token
      {{"@TOKEN", "X-Forwarded-For: 10.0.0.5"}, "", 404},     // forwarded by a proxy
      {{"@TOKEN", "Forwarded: for=10.0.0.5"}, "", 404},
      {{"@TOKEN"}, "127.0.0.2", 404},                         // not the loopback address we serve
  };
  for (const auto& f : faelle) {
    auto kopf = f.kopf;
    // The token is known only at run time, so the table holds a placeholder that is replaced here.
    for (auto& k : kopf)
      if (k == "@TOKEN") k = token_kopf();
    auto anfrage = post("/api/lokal/senden", datei, kopf);
    anfrage.quelle = f.quelle;
    EXPECT_EQ(http(anfrage).status, f.status) << (kopf.empty() ? "" : kopf.front()) << " " << f.quelle;
  }
  EXPECT_EQ(belege(), 0);

  auto a = http(post("/api/lokal/senden?zeigen=1", datei, {token_kopf()}));
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["angenommen"], Json::array({"brief 'neu'.pdf"}));
  // With zeigen=1 the answer carries a mark, under which /api/geteilt/ hands out the result.
  EXPECT_EQ(j["marke"].get<std::string>().size(), 16u);
  EXPECT_EQ(laeufe, std::vector<std::string>{"Senden an"});

  // The result can be picked up once.
  auto abholen = [&] { return Json::parse(test::http_get(url("/api/geteilt/" + j["marke"].get<std::string>())).body); };
  auto r = abholen();
  EXPECT_EQ(r["meldung"], "1 Beleg übernommen, die Verarbeitung läuft.");
  EXPECT_FALSE(r.contains("marke"));
  // A mark that was used up gives an empty object, not an error.
  EXPECT_EQ(abholen(), Json::object());

  // A file name that is not UTF-8 is taken, and the answer names it readably.
  auto latin1 = http(post("/api/lokal/senden", {{"Rechnung_M\xfcller.pdf", PDF + "1"}}, {token_kopf()}));
  ASSERT_EQ(latin1.status, 200) << latin1.body;
  // The byte 0xFC is ü in Latin-1 but not valid UTF-8, and JSON text has to be UTF-8. That one
  // byte becomes one replacement character; the letters after it stay.
  EXPECT_EQ(Json::parse(latin1.body)["angenommen"], Json::array({"Rechnung_M\ufffdller.pdf"}));

  auto leer = http(HttpAnfrage{"POST", url("/api/lokal/senden"), {token_kopf()}, "", {}});
  EXPECT_EQ(leer.status, 422);
  EXPECT_EQ(Json::parse(leer.body)["detail"], "Keine Datei ausgewählt.");
}

TEST_F(Uebergabe, TheTwentyFirstShareMarkPushesOutTheOldest) {
  std::vector<std::string> marken;
  // Each file gets its own content through the counter. Twenty marks are kept: the 21st upload
  // drops mark 0, while mark 1 can still be picked up.
  for (int i = 0; i < 21; ++i) {
    auto a = http(post("/api/lokal/senden?zeigen=1", {{"b" + std::to_string(i) + ".pdf", PDF + std::to_string(i)}},
                       {token_kopf()}));
    marken.push_back(Json::parse(a.body)["marke"].get<std::string>());
  }
  EXPECT_EQ(Json::parse(test::http_get(url("/api/geteilt/" + marken[0])).body), Json::object());
  EXPECT_NE(Json::parse(test::http_get(url("/api/geteilt/" + marken[1])).body), Json::object());
}

TEST_F(Uebergabe, FilesOpenedByTheSystemLeadToTheUploadPageWithTheirResult) {
  util::write_atomic(dir / "offen.pdf", PDF + "vom System");
  auto seite = weiterleitung::vom_system({dir / "offen.pdf"}, url("/"), dir.path());
  ASSERT_TRUE(seite);
  ASSERT_EQ(seite->rfind("/hochladen?geteilt=", 0), 0u) << *seite;
  // The prefix "/hochladen?geteilt=" is 19 characters long, so the rest is the mark.
  auto r = Json::parse(test::http_get(url("/api/geteilt/" + seite->substr(19))).body);
  EXPECT_EQ(r["angenommen"], Json::array({"offen.pdf"}));
  // No readable file: no page; an instance that is gone: the plain upload page.
  EXPECT_FALSE(weiterleitung::vom_system({dir.path()}, url("/"), dir.path()));
  // Here the file is readable but the instance cannot be reached, so the page comes without a
  // mark.
  EXPECT_EQ(weiterleitung::vom_system({dir / "offen.pdf"}, "http://127.0.0.1:1/", dir.path()), "/hochladen");
}

// When the instance serves HTTPS, a forwarder trusts exactly the certificate of
// this data folder's server: another server on the same port gets no files.
TEST_F(Uebergabe, ForwardingOverTlsTrustsOnlyOurOwnServerCertificate) {
  test::TempDir fremd;
  test::zertifikat_schreiben(dir.path());
  test::zertifikat_schreiben(fremd.path());
  util::write_atomic(dir / "offen.pdf", PDF + "über TLS");
  struct Fall {
    std::filesystem::path zertifikate_von;
    bool angenommen;
  };
  // Both rounds use the same app and the same file and differ only in the certificate the server
  // shows. The forwarder is given our data folder each time, so the second certificate is not the
  // one it expects.
  for (const auto& f : {Fall{dir.path(), true}, Fall{fremd.path(), false}}) {
    auto [pem, schluessel] = netz::tls_paare(f.zertifikate_von);
    HttpServer::Optionen o;
    o.tls_zertifikat = pem;
    o.tls_schluessel = schluessel;
    HttpServer tls([this](Request& q) { return app->bearbeiten(q); }, o);
    ASSERT_TRUE(tls.binden("127.0.0.1", 0));
    std::thread t([&] { tls.bedienen(); });
    auto seite = weiterleitung::vom_system({dir / "offen.pdf"}, "https://127.0.0.1:" + std::to_string(tls.port()) + "/",
                                    dir.path());
    // Stopped and joined before the ASSERT, which leaves the function when it fails: destroying a
    // thread that is still joinable ends the whole process.
    tls.stoppen();
    t.join();
    ASSERT_TRUE(seite);
    // A refused certificate still leads to a page, but to one without a mark, since no files were
    // handed over.
    EXPECT_EQ(seite->rfind("/hochladen?geteilt=", 0) == 0, f.angenommen) << *seite;
  }
  EXPECT_EQ(belege(), 1);
}

// Send To with no instance running: one that can be started is waited for
// and gets the files; one that cannot be started gives the not-running answer.
TEST_F(Uebergabe, SendToStartsTheInstanceWhenNoneRuns) {
  util::write_atomic(dir / "gesendet.pdf", PDF + "gesendet");
  // The fixture's server is already running, but its port has not been recorded for this data
  // folder, so senden() finds no instance and calls the start function. The counter shows that it
  // does so once per call.
  int versuche = 0;
  auto [satz, angekommen] = weiterleitung::senden({dir / "gesendet.pdf"}, dir.path(), [&] {
    ++versuche;
    return false;
  });
  EXPECT_EQ(versuche, 1);
  EXPECT_EQ(satz, "fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.");
  EXPECT_FALSE(angekommen);
  EXPECT_EQ(belege(), 0);

  std::tie(satz, angekommen) = weiterleitung::senden({dir / "gesendet.pdf"}, dir.path(), [&] {
    ++versuche;
    // Stands in for a real start: it records the port of the running server, and senden() can then
    // deliver the files there.
    starter::merke(dir.path(), server->port());
    return true;
  });
  EXPECT_EQ(versuche, 2);
  EXPECT_EQ(satz, "1 Beleg übernommen, die Verarbeitung läuft.");
  EXPECT_TRUE(angekommen);
  EXPECT_EQ(belege(), 1);
}

// Files as the upload route receives them: held in memory, under their names.
Json hochladen(db::Connection& conn, const config::Settings& settings,
               const std::vector<std::pair<std::string, std::string>>& dateien) {
  // Calls the upload function directly, without a server, a form body or a key check in between.
  std::vector<Formteil> teile;
  for (const auto& [name, inhalt] : dateien) {
    Formteil t;
    t.dateiname = name;
    t.inhalt = inhalt;
    teile.push_back(std::move(t));
  }
  return api::hochladen_dateien(conn, settings, teile, {});
}

TEST(Ablegen, ContentAndSuffixDecide) {
  test::TempDir dir;
  config::Settings settings;
  settings.data_dir = dir.path();
  // This test does not use the fixture, so it prepares the folders, the database and the schema
  // itself.
  settings.ensure_dirs();
  auto conn = db::connect(settings.db_path());
  fendrel::migrationsdienste::migrate(conn);
  struct Fall {
    std::string name, inhalt, grund;
  };
  // An empty reason means accepted. Content wins over the suffix: daten.bin is taken because it
  // holds a PDF, kaputt.pdf is refused although its suffix is known. The format is judged before
  // the size, so gross.txt is refused for its suffix and not for its length. gross.pdf has 4 bytes
  // of marker plus the limit minus 3, which is exactly one byte too many.
  const std::vector<Fall> faelle = {
      {"kaputt.pdf", "kein pdf", "beschädigt oder kein bekanntes Format"},
      {"daten.bin", PDF + "x", ""},
      {"notiz.txt", "hallo", ".txt"},
      {"ohne", "hallo", "ohne Endung"},
      {"bild.PNG", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", ""},
      {"gross.txt", std::string(api::MAX_UPLOAD_BYTES + 1, 'a'), ".txt"},
      {"gross.pdf", "%PDF" + std::string(api::MAX_UPLOAD_BYTES - 3, 'a'), "zu groß"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    auto a = api::ablegen(conn, settings, f.name, f.inhalt);
    EXPECT_EQ(a.grund, f.grund);
    EXPECT_EQ(a.neu, f.grund.empty());
  }
  // Same content under two names in one upload: the first file is registered before the second is
  // looked at, so the second counts as a duplicate.
  auto r = hochladen(conn, settings, {{"a.pdf", PDF + "neu"}, {"b.pdf", PDF + "neu"}});
  EXPECT_EQ(r["angenommen"], Json::array({"a.pdf"}));
  EXPECT_EQ(r["doppelt"], Json::array({"b.pdf"}));
  EXPECT_EQ(r["meldung"], "1 Beleg übernommen, die Verarbeitung läuft. 1 war schon da.");
  EXPECT_THROW(hochladen(conn, settings, {}), api::BelegFehler);

  // A name that is not UTF-8 is kept as bytes and shown with a replacement character.
  r = hochladen(conn, settings, {{"Rechnung_M\xfcller.pdf", PDF + "latin1"}});
  EXPECT_EQ(r["angenommen"], Json::array({"Rechnung_M\ufffdller.pdf"}));
  EXPECT_NO_THROW(util::dumps(r));
  // The query binds the original bytes, so it finds the row only if the name was stored unchanged.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents WHERE file_name = ?", {"Rechnung_M\xfcller.pdf"}).as_int(), 1);

  // A registration that fails leaves no copy without a row behind.
  auto dateien = [&] {
    // Counts the files in the store and its subfolders, leaving out those whose name starts with a
    // dot.
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(settings.store_dir()))
      if (e.is_regular_file() && e.path().filename().string().front() != '.') ++n;
    return n;
  };
  const auto vorher = dateien();
  // Makes every insert into documents fail. A TEMP trigger belongs to this connection alone and
  // disappears with it.
  conn.execute("CREATE TEMP TRIGGER kein_platz BEFORE INSERT ON documents BEGIN SELECT RAISE(ABORT, 'voll'); END");
  // The content is new on purpose: a known one would be reported as a duplicate and might never
  // reach the insert.
  EXPECT_ANY_THROW(api::ablegen(conn, settings, "neu.pdf", PDF + "ohne Zeile"));
  EXPECT_EQ(dateien(), vorher);
}

}  // namespace
}  // namespace fendrel::web
