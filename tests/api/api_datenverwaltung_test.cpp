// Data management against a live server: the re-recognition job's guards
// and outcome, scheduling and withdrawing a fresh start, archive files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_server.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace fendrel::api {
using namespace fendrel::web;
namespace {

namespace fs = std::filesystem;
using web::test_api::Server;
using util::Json;

// The [datenschutz] entry is the consent the job asks for. The model address is on the loopback
// interface, so the tests rely on no outside model service.
const char* MIT_ZUSTIMMUNG = "[datenschutz]\nzustimmung = \"2026-01-01T10:00:00\"\nfassung = 1\n[llm]\nbase_url = \"http://127.0.0.1:9\"\n";

// A set-up data folder with consent and an empty, current database.
void einrichten(const fs::path& dir) {
  // The order matters: load_settings gets only the folder, so config.toml has to be there first,
  // and ensure_dirs runs before the database is opened.
  util::write_atomic(dir / "config.toml", MIT_ZUSTIMMUNG);
  auto s = config::load_settings(dir);
  s.ensure_dirs();
  auto conn = db::connect(s.db_path());
  fendrel::migrationsdienste::migrate(conn);
}

TEST(ApiDatenverwaltung, ReadableBeforeSetUpWithDefaults) {
  test::TempDir dir;
  Server s(dir.path());
  auto j = s.get_json("/api/betrieb/datenverwaltung");
  EXPECT_EQ(j["archive"], Json::array());
  // The extra parentheses around Json{...} are needed because the preprocessor would otherwise
  // split the macro arguments at the commas inside the braces.
  EXPECT_EQ(j["neuerkennung"], (Json{{"laeuft", false}, {"fehler", ""}, {"ergebnis", nullptr}}));
  EXPECT_EQ(j["neubeginn_vorgemerkt"], false);
  EXPECT_EQ(j["neubeginn_fehler"], "");
  EXPECT_TRUE(j["schutz"].is_object());
  // The job's own status route answers 409 until set-up, while the summary above already answers
  // with defaults.
  EXPECT_EQ(s.get_json("/api/betrieb/neuerkennung", 409)["detail"], "fendrel ist noch nicht eingerichtet.");
}

TEST(ApiDatenverwaltung, ReRecognitionRefusesBadSelectionsAndReportsItsOutcome) {
  test::TempDir dir;
  util::write_atomic(dir / "config.toml", "[netz]\nport = 8000\n");
  Server s(dir.path());
  Json viele = Json::array();
  // The ids 1 to 1001 are all positive and distinct, so only the length of the list can be the
  // reason for refusing it.
  for (int i = 1; i <= 1001; ++i) viele.push_back(i);
  // Consent is still missing here, yet the message is about the selection, so the selection is
  // checked before consent.
  for (const auto& auswahl : {Json::array(), Json::array({0}), Json::array({true}), Json::array({"3"}), viele})
    EXPECT_EQ(s.post_json("/api/betrieb/neuerkennung", {{"doc_ids", auswahl}}, 422)["detail"],
              "Bitte gültige Belege auswählen.")
        << auswahl.dump().substr(0, 40);
  // Without consent nothing starts.
  auto ohne = s.post_json("/api/betrieb/neuerkennung", Json::object(), 422);
  EXPECT_NE(ohne["detail"].get<std::string>().find("Zustimmung"), std::string::npos) << ohne.dump();

  // This replaces config.toml under the running server; the next request succeeds only if the new
  // consent is noticed without a restart.
  einrichten(dir.path());
  EXPECT_EQ(s.post_json("/api/betrieb/neuerkennung", Json::object()), (Json{{"gestartet", true}}));
  Json stand;
  // The job runs in the background, so the test polls: 600 rounds of 50 ms give it at least 30
  // seconds. If it is still running then, the laeuft check below fails instead of the test
  // hanging.
  for (int i = 0; i < 600; ++i) {
    stand = s.get_json("/api/betrieb/neuerkennung");
    if (!stand["laeuft"].get<bool>()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(stand["laeuft"], false);
  EXPECT_EQ(stand["fehler"], "");
  // The database holds no documents, so a successful run yields an empty list, not null.
  EXPECT_EQ(stand["ergebnis"]["vorschlaege"], Json::array());
  EXPECT_EQ(stand["vorschlaege"], Json::array());

  // Leaving doc_ids out started a run above, but an empty list stays an error even with consent.
  EXPECT_EQ(s.post_json("/api/betrieb/neuerkennung", {{"doc_ids", Json::array()}}, 422)["detail"],
            "Bitte gültige Belege auswählen.");
}

TEST(ApiDatenverwaltung, FreshStartIsScheduledOnceAndWithdrawn) {
  test::TempDir dir;
  einrichten(dir.path());
  Server s(dir.path());
  EXPECT_EQ(s.post_json("/api/betrieb/archivieren", {{"bestaetigung", "archivieren"}}, 422)["detail"],
            "Bitte zur Bestätigung ARCHIVIEREN eintippen.");
  // A refused confirmation must not leave the marker file behind.
  EXPECT_FALSE(fs::exists(dir / "neubeginn.json"));

  // Written by hand to imitate a failed earlier attempt; the server is already running, so it must
  // read the file on request.
  util::write_atomic(dir / "neubeginn_fehler.json", R"({"fehler": "Platte voll"})");
  EXPECT_EQ(s.get_json("/api/betrieb/datenverwaltung")["neubeginn_fehler"], "Platte voll");
  // Surrounding spaces are tolerated, whereas lower case was refused above.
  auto a = s.post_json("/api/betrieb/archivieren", {{"bestaetigung", " ARCHIVIEREN "}});
  EXPECT_EQ(a["archiv_id"], "neustart");
  EXPECT_EQ(a["vorgemerkt"], true);
  EXPECT_EQ(util::read_file(dir / "neubeginn.json"), R"({"fassung": 1})");
  EXPECT_FALSE(fs::exists(dir / "neubeginn_fehler.json"));
  // Scheduling again is accepted and leaves the marker's content unchanged.
  s.post_json("/api/betrieb/archivieren", {{"bestaetigung", "ARCHIVIEREN"}});
  EXPECT_EQ(util::read_file(dir / "neubeginn.json"), R"({"fassung": 1})");
  EXPECT_EQ(s.get_json("/api/betrieb/datenverwaltung")["neubeginn_vorgemerkt"], true);

  test::HttpAnfrage weg;
  weg.method = "DELETE";
  weg.url = s.url("/api/betrieb/archivieren");
  auto r = test::http(weg);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"vorgemerkt", false}}));
  EXPECT_FALSE(fs::exists(dir / "neubeginn.json"));

  // An archive that is not there, or an identifier that is no UUID: 404.
  EXPECT_EQ(test::http_get(s.url("/api/betrieb/archive/kein-uuid/datei/index.html")).status, 404);
  // This identifier is well formed, so the 404 has to come from the archive being absent.
  EXPECT_EQ(test::http_get(s.url("/api/betrieb/archive/0b5f7e1e-4a4b-4c4d-8e8f-000000000001/datei/a/b.csv")).status, 404);
}

}  // namespace
}  // namespace fendrel::api
