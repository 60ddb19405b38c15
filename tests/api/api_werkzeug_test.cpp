// The filing-scheme tool against a live server: a preview never saves, an
// apply saves and answers its count. The error report's preview and sending.
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using web::test_api::Server;
using util::Json;

// Whether something was saved is read from disk: after the preview and after the apply the test
// loads config.toml afresh and does not rely on the answer alone.
TEST(ApiWerkzeug, SchemePreviewSavesNothingAndApplyAnswersItsCount) {
  test::TempDir dir;
  // The folder is still empty, which the route answers with 409. This server is a temporary and is
  // gone at the end of the statement, before the set-up below begins.
  EXPECT_EQ(Server(dir.path()).get_json("/api/einsortieren", 409)["detail"], "fendrel ist noch nicht eingerichtet.");
  util::write_atomic(dir / "config.toml", "[storage]\nscheme = \"standard\"\n");
  {
    auto s = config::load_settings(dir.path());
    s.ensure_dirs();
    // ensure_dirs() comes first because SQLite creates no missing folders; the end of the block
    // drops the connection before the server starts.
    auto conn = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(conn);
  }
  Server s(dir.path());

  auto gleich = s.get_json("/api/einsortieren?schema=standard");
  EXPECT_EQ(gleich["geaendert"], false);
  EXPECT_EQ(gleich["vorschlaege"].size(), 8u);
  EXPECT_EQ(gleich["vorschlaege"][0]["name"], "Standard (Ordner + Dateinamen)");
  EXPECT_EQ(gleich["bausteine"].size(), 8u);
  // The freshly migrated database holds no documents, so there is nothing to plan and, further
  // down, nothing to move.
  EXPECT_EQ(gleich["plan"], Json::array());

  // Decoded this is "{jahr}/{typ}": the braces travel as %7B and %7D, while a slash may stand as
  // it is in a query.
  auto anders = s.get_json("/api/einsortieren?schema=%7Bjahr%7D/%7Btyp%7D");
  EXPECT_EQ(anders["geaendert"], true);
  EXPECT_EQ(anders["schema"], "{jahr}/{typ}");
  EXPECT_EQ(config::load_settings(dir.path()).storage.scheme(), "standard");

  auto leer = s.post_json("/api/einsortieren", Json::object());
  EXPECT_EQ(leer["meldung"], "0 Belege verschoben.");
  EXPECT_EQ(leer["fehler"], Json::array());

  // A non-empty text counts as true; only false-like values switch off.
  EXPECT_EQ(s.post_json("/api/einsortieren", {{"automatisch", "false"}})["automatisch"], true);
  // A JSON false does switch off, unlike the text "false", and the blanks around the scheme are
  // gone once it is saved.
  EXPECT_EQ(s.post_json("/api/einsortieren", {{"automatisch", false}, {"schema", " {jahr}/{typ} "}})["automatisch"], false);
  auto g = config::load_settings(dir.path());
  EXPECT_FALSE(g.storage.auto_file());
  EXPECT_EQ(g.storage.scheme(), "{jahr}/{typ}");
}

// With the report address unreachable the report is kept as a ZIP in the data
// folder; a switch that is no truth value is refused before anything is sent.
TEST(ApiWerkzeug, ErrorReportPreviewAndSendingKeepsTheReportWhenTheAddressIsDown) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[updates]\nfeed_url = \"http://127.0.0.1:1/feed/aktuell.json\"\n");
  {
    auto s = config::load_settings(dir.path());
    s.ensure_dirs();
    auto conn = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(conn);
  }
  Server s(dir.path());
  auto v = s.get_json("/api/fehler");
  // The address derives from feed_url: the file name aktuell.json gives way to api/fehlerbericht,
  // the folder /feed/ stays.
  EXPECT_EQ(v["ziel"], "http://127.0.0.1:1/feed/api/fehlerbericht");
  EXPECT_EQ(v["max_bilder"], 5);
  EXPECT_TRUE(Json::parse(v["diagnose"].get<std::string>()).is_object());

  // Builds the multipart body by hand; only the switch varies. The image is no more than the PNG
  // signature, and its file name is a whole Windows path.
  auto formular = [](const std::string& schalter) {
    const std::string g = "--grenze\r\n";
    return g + "Content-Disposition: form-data; name=\"text\"\r\n\r\nDie Liste bleibt leer.\r\n" + g +
           "Content-Disposition: form-data; name=\"mit_protokoll\"\r\n\r\n" + schalter + "\r\n" + g +
           "Content-Disposition: form-data; name=\"bilder\"; filename=\"C:\\\\Bilder\\\\bild.png\"\r\n"
           "Content-Type: image/png\r\n\r\n\x89PNG\r\n\x1a\n\r\n--grenze--\r\n";
  };
  // The header names the boundary bare; in the body each use has two dashes in front, and the last
  // one two more behind.
  const std::vector<std::string> kopf = {"Content-Type: multipart/form-data; boundary=grenze"};
  auto falsch = s.post("/api/fehler", formular("vielleicht"), kopf);
  EXPECT_EQ(falsch.status, 422);

  auto a = s.post("/api/fehler", formular("false"), kopf);
  // The status is 200 although the sending failed; the failure is told in the body by ok and
  // fehler.
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = Json::parse(a.body);
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j["fehler"].get<std::string>().empty());
  const fs::path zip = j["datei"].get<std::string>();
  EXPECT_TRUE(fs::exists(zip)) << zip;
  EXPECT_EQ(zip.parent_path(), dir.path() / "fehlerberichte");
}

}  // namespace
}  // namespace fendrel::api
