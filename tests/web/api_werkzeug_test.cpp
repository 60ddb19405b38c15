// The filing-scheme tool against a live server: a preview never saves, an
// apply saves and answers its count; the error report says it is unavailable.
#include <gtest/gtest.h>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using test_api::Server;
using util::Json;

TEST(ApiWerkzeug, SchemePreviewSavesNothingAndApplyAnswersItsCount) {
  test::TempDir dir;
  // This server is a temporary and stops at the end of the statement, before the configuration is
  // written. The folder is still empty, hence the 409.
  EXPECT_EQ(Server(dir.path()).get_json("/api/einsortieren", 409)["detail"], "fendrel ist noch nicht eingerichtet.");
  util::write_atomic(dir / "config.toml", "[storage]\nscheme = \"standard\"\n");
  {
    // Creates the folders and the database schema before the server starts on them.
    auto s = config::load_settings(dir.path());
    s.ensure_dirs();
    auto conn = db::connect(s.db_path());
    db::migrate(conn);
  }
  Server s(dir.path());

  auto gleich = s.get_json("/api/einsortieren?schema=standard");
  // Asking with the scheme already saved is no change. The plan is empty because there are no
  // documents.
  EXPECT_EQ(gleich["geaendert"], false);
  EXPECT_EQ(gleich["vorschlaege"].size(), 8u);
  EXPECT_EQ(gleich["vorschlaege"][0]["name"], "Standard (Ordner + Dateinamen)");
  EXPECT_EQ(gleich["bausteine"].size(), 8u);
  EXPECT_EQ(gleich["plan"], Json::array());

  // %7B and %7D are the encoded braces, so the scheme asked for is {jahr}/{typ}.
  auto anders = s.get_json("/api/einsortieren?schema=%7Bjahr%7D/%7Btyp%7D");
  EXPECT_EQ(anders["geaendert"], true);
  EXPECT_EQ(anders["schema"], "{jahr}/{typ}");
  // Read again from disk: the preview reported another scheme, but the saved one is untouched.
  EXPECT_EQ(config::load_settings(dir.path()).storage.scheme(), "standard");

  // An empty body applies the saved scheme and still answers with its count.
  auto leer = s.post_json("/api/einsortieren", Json::object());
  EXPECT_EQ(leer["meldung"], "0 Belege verschoben.");
  EXPECT_EQ(leer["fehler"], Json::array());

  // A non-empty text counts as true; only false-like values switch off.
  EXPECT_EQ(s.post_json("/api/einsortieren", {{"automatisch", "false"}})["automatisch"], true);
  // The spaces around the scheme are trimmed before it is saved, as the check on the reloaded
  // settings shows.
  EXPECT_EQ(s.post_json("/api/einsortieren", {{"automatisch", false}, {"schema", " {jahr}/{typ} "}})["automatisch"], false);
  auto g = config::load_settings(dir.path());
  EXPECT_FALSE(g.storage.auto_file());
  EXPECT_EQ(g.storage.scheme(), "{jahr}/{typ}");

  auto bericht = s.get_json("/api/fehler", 503);
  EXPECT_EQ(bericht["detail"], "Fehlerberichte lassen sich in dieser Fassung noch nicht senden.");
}

}  // namespace
}  // namespace fendrel::web
