// The page shell on every page path, against a live server on 127.0.0.1.
#include "fendrel/web/huelle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

using test::http_get;

class HuellenServer {
 public:
  explicit HuellenServer(bool gebaut) {
    std::filesystem::create_directories(dir_ / "static" / "app");
    if (gebaut) util::write_atomic(dir_ / "static" / "app" / "fendrel.js", "/* fendrel-commit:x */");
    app_ = create_app(dir_ / "daten", Ordner{dir_ / "static", dir_ / "lizenzen"});
    server_ = std::make_unique<HttpServer>([this](Request& q) { return app_->bearbeiten(q); });
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~HuellenServer() {
    server_->stoppen();
    if (faden_.joinable()) faden_.join();
  }
  std::string url(const std::string& pfad) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad; }
  std::filesystem::path daten() const { return dir_ / "daten"; }

 private:
  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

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
    EXPECT_EQ(a.body.find("{%"), std::string::npos) << pfad;
    EXPECT_EQ(a.body.find("nicht enthalten"), std::string::npos) << pfad;
  }
  EXPECT_EQ(seiten().size(), 34u);
  EXPECT_EQ(http_get(s.url("/gibt-es-nicht")).status, 404);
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
  EXPECT_EQ(a.body.find("<script"), std::string::npos);
  EXPECT_EQ(a.body.find("{%"), std::string::npos);
}

TEST(PageShell, CarriesTheLanguageAndCatalogueOfTheRequest) {
  HuellenServer s(true);
  util::write_atomic(s.daten() / "config.toml", "[oberflaeche]\nsprache = \"pl\"\n");
  auto a = http_get(s.url("/einstellungen"));
  EXPECT_NE(a.body.find("<html lang=\"pl\" dir=\"ltr\" data-sprache=\"pl\""), std::string::npos);
  auto anfang = a.body.find("<script id=\"fendrel-katalog\" type=\"application/json\">");
  ASSERT_NE(anfang, std::string::npos);
  anfang = a.body.find('>', anfang) + 1;
  auto text = a.body.substr(anfang, a.body.find("</script>", anfang) - anfang);
  EXPECT_EQ(text.find('<'), std::string::npos);
  auto j = util::Json::parse(text);
  EXPECT_EQ(j["sprache"], "pl");
  EXPECT_TRUE(j["texte"].is_object());
  EXPECT_TRUE(j["mehrzahl"].is_object());
}

}  // namespace
}  // namespace fendrel::web
