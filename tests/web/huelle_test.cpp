// The page shell on every page path, against a live server on 127.0.0.1.
#include "fendrel/web/huelle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

using test::http_get;

// Runs the real app behind a live server in a temporary directory and checks over HTTP what a
// browser would get: the page shell, its bundle address, its language catalogue and the bands from
// /api/rahmen. Each test builds its own server, then changes files under daten() or app() while it
// is running and asks again, so a difference between two answers comes from the files alone. The
// constructor prepares the directories and the optional bundle, creates the app, binds, and only
// then starts the serving thread. The destructor stops the server first, since the join waits for
// bedienen() to return.
class HuellenServer {
 public:
  explicit HuellenServer(bool gebaut) {
    std::filesystem::create_directories(dir_ / "static" / "app");
    if (gebaut) util::write_atomic(dir_ / "static" / "app" / "fendrel.js", "/* fendrel-commit:x */");
    app_ = create_app(dir_ / "daten", Ordner{dir_ / "static", dir_ / "lizenzen"});
    server_ = std::make_unique<HttpServer>([this](Request& q) { return app_->bearbeiten(q); });
    // Port 0 lets the system pick a free port, so servers of several tests don't collide; url()
    // asks the server which one it got.
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~HuellenServer() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
  }
  std::string url(const std::string& pfad) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad; }
  std::filesystem::path daten() const { return dir_ / "daten"; }
  std::filesystem::path app() const { return dir_ / "static" / "app"; }

 private:
  // The order of the members matters: they are destroyed from the bottom up, so the server goes
  // before the app its handler calls, and the directory goes last, once nothing uses its files.
  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

// The bundle's address carries the hash of its script and style: new bytes
// give a new address, the same bytes the same one.
TEST(PageShell, BundleAddressFollowsItsContent) {
  HuellenServer s(true);
  auto stand = [&] {
    const auto body = http_get(s.url("/einrichtung")).body;
    const auto a = body.find("fendrel.js?v=");
    EXPECT_NE(a, std::string::npos);
    // The 13 skips "fendrel.js?v=" itself, and the 16 characters after it are the hash. Without
    // the early case, npos + 13 would wrap round to 12 and return an unrelated piece of the page.
    return a == std::string::npos ? std::string() : body.substr(a + 13, 16);
  };
  const auto erst = stand();
  EXPECT_EQ(erst.find_first_not_of("0123456789abcdef"), std::string::npos) << erst;
  EXPECT_EQ(stand(), erst);
  util::write_atomic(s.app() / "fendrel.css", "body{}");
  const auto mit_stil = stand();
  EXPECT_NE(mit_stil, erst);
  util::write_atomic(s.app() / "fendrel.css", "body{}");  // rewritten, same bytes
  EXPECT_EQ(stand(), mit_stil);
}

TEST(PageShell, EveryPagePathAnswersWithTheShell) {
  HuellenServer s(true);
  for (const char* pfad : {"/einrichtung", "/dokumente", "/dokumente/2026/03/beleg", "/berichte/jahr", "/neu",
                           "/neu/uebersicht", "/einstellungen", "/ordner/einsortieren", "/anmelden"}) {
    auto a = http_get(s.url(pfad));
    EXPECT_EQ(a.status, 200) << pfad;
    EXPECT_NE(a.header("content-type").find("text/html"), std::string::npos) << pfad;
    EXPECT_NE(a.body.find("<div id=\"app\"></div>"), std::string::npos) << pfad;
    EXPECT_NE(a.body.find("/static/app/fendrel.js?v="), std::string::npos) << pfad;
    EXPECT_NE(a.body.find("<html lang=\"de\" dir=\"ltr\""), std::string::npos) << pfad;
    // A leftover "{%" would mean that a template tag reached the browser unrendered.
    EXPECT_EQ(a.body.find("{%"), std::string::npos) << pfad;
    EXPECT_EQ(a.body.find("nicht enthalten"), std::string::npos) << pfad;
  }
  // A fixed count: whoever adds or removes an entry in seiten() has to change it here too.
  EXPECT_EQ(seiten().size(), 35u);
  EXPECT_EQ(http_get(s.url("/gibt-es-nicht")).status, 404);
  // Shares its beginning with /dokumente, which does answer for deeper paths such as
  // /dokumente/2026/03/beleg: a match has to end at a segment border.
  EXPECT_EQ(http_get(s.url("/dokumentefalsch")).status, 404);
  auto aus = http_get(s.url("/ausstattung"));
  EXPECT_EQ(aus.status, 303);
  EXPECT_EQ(aus.header("location"), "/einrichtung/abhaengigkeiten");
  // Without config.toml the root leads to the set-up wizard.
  auto wurzel = http_get(s.url("/"));
  EXPECT_EQ(wurzel.status, 303);
  EXPECT_EQ(wurzel.header("location"), "/einrichtung");
}

TEST(PageShell, WithoutBundleSaysSoInsteadOfAnEmptyWindow) {
  HuellenServer s(false);
  auto a = http_get(s.url("/dokumente"));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("Die Oberfläche ist in diesem Bau nicht enthalten."), std::string::npos);
  // Not even the catalogue's script element is sent here, only the notice.
  EXPECT_EQ(a.body.find("<script"), std::string::npos);
  EXPECT_EQ(a.body.find("{%"), std::string::npos);
}

TEST(PageShell, CarriesTheLanguageAndCatalogueOfTheRequest) {
  HuellenServer s(true);
  // Written after the server has started, so the language has to come from the file as it is now,
  // not from a value kept since start-up.
  util::write_atomic(s.daten() / "config.toml", "[oberflaeche]\nsprache = \"pl\"\n");
  auto a = http_get(s.url("/einstellungen"));
  EXPECT_NE(a.body.find("<html lang=\"pl\" dir=\"ltr\" data-sprache=\"pl\""), std::string::npos);
  auto anfang = a.body.find("<script id=\"fendrel-katalog\" type=\"application/json\">");
  ASSERT_NE(anfang, std::string::npos);
  // Moves from the start of the opening tag to just behind its ">", so that the text up to
  // "</script>" is the bare JSON.
  anfang = a.body.find('>', anfang) + 1;
  auto text = a.body.substr(anfang, a.body.find("</script>", anfang) - anfang);
  // A "<" inside a translated text could form "</script>" and end the element early, so none may
  // appear unescaped.
  EXPECT_EQ(text.find('<'), std::string::npos);
  auto j = util::Json::parse(text);
  EXPECT_EQ(j["sprache"], "pl");
  EXPECT_TRUE(j["texte"].is_object());
  EXPECT_TRUE(j["mehrzahl"].is_object());
}

TEST(PageShell, BandsForSampleDataAndANewerVersion) {
  HuellenServer s(true);
  const auto d = s.daten();
  // Fetches afresh on each call, so every step below sees the files as they are at that moment.
  auto baender = [&] { return util::Json::parse(http_get(s.url("/api/rahmen")).body)["baender"]; };
  EXPECT_EQ(baender(), util::Json::array());

  // Sample data: the band with its way out, which always asks first; an own
  // document is named in the question.
  util::write_atomic(d / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
  util::write_atomic(d / "beispiele.json", "{}");
  auto b = baender();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["art"], "beispiele");
  EXPECT_EQ(b[0]["titel"], "Sie arbeiten mit Beispieldaten.");
  EXPECT_EQ(b[0]["aktion"], "/betrieb/beispiele/entfernen");
  EXPECT_EQ(b[0]["frage"], "Die Beispieldaten entfernen? Der erfundene Bestand wird gelöscht.");
  EXPECT_NE(b[0]["nachher"].get<std::string>().find("Willkommen-Seite"), std::string::npos);
  {
    auto settings = config::load_settings(d);
    settings.data_dir = d;
    auto conn = db::connect(settings.db_path());
    fendrel::migrationsdienste::migrate(conn);
    conn.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) VALUES "
                 "('a', 'a.pdf', 'dokumente/a.pdf', '/home/ich/a.pdf', 1, '2026-01-01T00:00:00', 'PENDING')");
    // The app does not share this connection, so the row has to be committed before the next
    // request can count it.
    conn.commit();
  }
  // An own installation set aside: removing the samples brings it back.
  std::filesystem::create_directories(d / "beispiele-sicherung");
  util::write_atomic(d / "beispiele-sicherung" / "config.toml", "");
  b = baender();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["frage"],
            "Sie haben 1 eigenen Beleg hinzugefügt. Er geht mit den Beispieldaten verloren. Trotzdem entfernen?");
  EXPECT_NE(b[0]["nachher"].get<std::string>().find("holt Ihre eigenen Daten zurück"), std::string::npos);

  // A newer version known from the feed: the band points to the settings.
  std::filesystem::remove(d / "beispiele.json");
  util::write_atomic(d / "aktualisierung.json",
                     R"({"version": "999.0.0", "veroeffentlicht": "2026-12-01", "notizen": "Schneller.",)"
                     R"( "geprueft_am": "2026-12-01T10:00:00"})");
  b = baender();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["art"], "gut");
  EXPECT_EQ(b[0]["titel"], "Version 999.0.0 ist da.");
  EXPECT_EQ(b[0]["text"], "Schneller.");
  EXPECT_EQ(b[0]["weg"], "/einstellungen#updates");
  EXPECT_EQ(b[0]["weg_name"], "Herunterladen");
  // Not newer than this program: no band.
  util::write_atomic(d / "aktualisierung.json", R"({"version": "0.0.1", "veroeffentlicht": "2020-01-01"})");
  EXPECT_EQ(baender(), util::Json::array());
}

}  // namespace
}  // namespace fendrel::web
