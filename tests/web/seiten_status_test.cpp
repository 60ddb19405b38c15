// Status, window and logout routes and the run starters, against a live
// server on 127.0.0.1 and a real processing run on a fake model service.
#include "fendrel/web/seiten_status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fendrel/core/beenden.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/laufsperre.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/http_client.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::web {
namespace {

namespace fs = std::filesystem;
using test::http;
using test::http_get;
using test::HttpAnfrage;

class StatusServer {
 public:
  explicit StatusServer(const fs::path& data_dir) {
    app_ = create_app(data_dir, Ordner{data_dir / "static", data_dir / "lizenzen"});
    server_ = std::make_unique<HttpServer>([this](Request& r) { return app_->bearbeiten(r); });
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~StatusServer() {
    server_->stoppen();
    faden_.join();
  }
  std::string url(const std::string& pfad) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + pfad; }
  App& app() { return *app_; }

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::thread faden_;
};

TEST(StatusRouten, HealthIsOpenToAnyHostAndTellsOnlyItsKeys) {
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "lang genug 123");
  StatusServer s(dir.path());
  auto a = http_get(s.url("/gesundheit"), {"Host: fremd.example"});
  ASSERT_EQ(a.status, 200);
  auto j = util::Json::parse(a.body);
  std::vector<std::string> schluessel;
  for (auto& [k, v] : j.items()) schluessel.push_back(k);
  EXPECT_EQ(schluessel, (std::vector<std::string>{"status", "configured", "version", "windows_paket", "bau",
                                                   "instanz", "update"}));
  EXPECT_EQ(j["status"], "ok");
  EXPECT_EQ(j["instanz"], instanz_id(dir.path()));
  test::TempDir anderer;
  EXPECT_NE(instanz_id(anderer.path()), instanz_id(dir.path()));
  EXPECT_EQ(instanz_id(dir.path()), instanz_id(dir.path() / "." / ""));
}

TEST(StatusRouten, WindowRouteAnswersOnlyThisComputer) {
  test::TempDir dir;
  StatusServer s(dir.path());
  auto hier = http({"POST", s.url("/fenster/zeigen")});
  EXPECT_EQ(hier.status, 200);
  EXPECT_EQ(util::Json::parse(hier.body), (util::Json{{"gezeigt", false}}));
  HttpAnfrage fremd{"POST", s.url("/fenster/zeigen")};
  fremd.quelle = "127.0.0.2";  // not one of the loopback names: a home-network client
  auto dort = http(fremd);
  EXPECT_EQ(dort.status, 404);
  EXPECT_EQ(dort.body, http_get(s.url("/gibt/es/nicht")).body);
}

TEST(StatusRouten, LogoutEndsTheSessionOnTheServer) {
  test::TempDir dir;
  zugang::setze_passwort(dir.path(), "lang genug 123");
  StatusServer s(dir.path());
  auto keks = zugang::erzeuge_sitzung(dir.path(), "Test");
  auto andere = zugang::erzeuge_sitzung(dir.path(), "Test");
  const std::string kopf = "Cookie: fendrel_sitzung=" + keks;
  ASSERT_NE(http_get(s.url("/api/status"), {kopf}).status, 401);
  auto ab = http({"POST", s.url("/abmelden"), {kopf}});
  EXPECT_EQ(ab.status, 303);
  EXPECT_EQ(ab.header("location"), "/anmelden");
  EXPECT_NE(ab.header("set-cookie").find("fendrel_sitzung=\"\"; Max-Age=0"), std::string::npos);
  // A copy of the cookie kept elsewhere no longer opens anything.
  EXPECT_EQ(http_get(s.url("/api/status"), {kopf}).status, 401);
  EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), keks));
  EXPECT_TRUE(zugang::sitzung_gueltig(dir.path(), andere));
  // A forged cookie ends nothing (its last two characters changed, never back
  // to what they were).
  const std::string ende = andere.ends_with("00") ? "11" : "00";
  EXPECT_FALSE(zugang::beende_sitzung(dir.path(), andere.substr(0, andere.size() - 2) + ende));
  EXPECT_TRUE(zugang::sitzung_gueltig(dir.path(), andere));
}

class StatusLauf : public ::testing::Test {
 protected:
  void SetUp() override {
    beenden::anfordern(false);
    laufsperre::pausieren(false);
    laufsteuerung::zuruecksetzen();
    for (auto& m : test::FakeOllama::standard_models()) ollama.add_model(m);
    // The model takes its time: the run stays active while the test looks.
    test::FakeRule langsam;
    langsam.match_system = "You classify financial documents";
    langsam.response = R"({"doc_type": "other", "direction": "none", "language": "de", "confidence": 0.9})";
    langsam.delay_ms = 4000;
    ollama.add_rule(langsam);
    ollama.start();
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    config::Settings s;
    s.data_dir = dir.path();
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    s.processing.set_suggest_tags(false);
    s.llm.set_base_url(ollama.base_url());
    s.paths.set_inbox({quelle.string()});
    config::save_settings(s);
    // As the lifespan does before the server serves.
    auto c = db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(c);
    test::pdf_mit_text(quelle / "brief.pdf", {{"Sehr geehrte Damen und Herren,", "wir bestätigen hiermit den Vertrag Nr. 7",
                        "in der neuen Geschäftsstelle. Es ändert sich für Sie nichts.", "Mit freundlichen Grüßen",
                        "Ihre Hausverwaltung"}});
  }
  void TearDown() override {
    // The run ends on its own once it is let go.
    for (int i = 0; i < 600 && laufsperre::lauf_aktiv(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    laufsteuerung::zuruecksetzen();
  }
  std::int64_t jobs() {
    auto c = db::connect(config::load_settings(dir.path()).db_path());
    return c.scalar("SELECT count(*) FROM jobs WHERE kind = 'process'").as_int();
  }

  quellumfang::OhneRuhezeit fertig_geschrieben;  // the test wrote its files itself
  test::TempDir dir;
  test::FakeOllama ollama;
  fs::path quelle;
};

TEST_F(StatusLauf, StatusShowsARunStartedElsewhereAndASecondStartLooksAgainInstead) {
  // The run waits for the model service's answer until the test lets it go
  // (stopping the service interrupts the wait).
  test::FakeRule warten;
  warten.endpoint = "tags";
  warten.delay_ms = 600000;
  ollama.add_rule(warten);
  struct Loslassen {
    test::FakeOllama& o;
    ~Loslassen() { o.stop(); }
  } loslassen{ollama};
  StatusServer s(dir.path());
  // The manual run of the pages goes through the run control, which the
  // application registered with its starter.
  EXPECT_EQ(laufsteuerung::anstossen("manuell"), laufsteuerung::GESTARTET);
  util::Json st;
  for (int i = 0; i < 200; ++i) {
    st = util::Json::parse(http_get(s.url("/api/status")).body);
    if (st["running"] == true && st["last_job"].is_object()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(st["running"], true) << st.dump();
  EXPECT_EQ(st["progress"]["trigger"], "manuell");
  EXPECT_FALSE(st["progress"].contains("summary"));
  EXPECT_TRUE(st["counts"].contains("TOTAL"));
  ASSERT_TRUE(st["last_job"].is_object());
  EXPECT_EQ(st["last_job"]["status"], "RUNNING");

  // Any further start while it runs starts nothing beside it.
  EXPECT_EQ(laufsteuerung::anstossen("Senden an"), laufsteuerung::LAEUFT_WEITER);
  EXPECT_FALSE(lauf_starten(config::load_settings(dir.path()), "manuell"));
  EXPECT_EQ(jobs(), 1);
}

TEST_F(StatusLauf, PausedOrBusyStartsTouchNoLock) {
  auto settings = config::load_settings(dir.path());
  laufsperre::pausieren(true);
  EXPECT_FALSE(lauf_starten(settings, "manuell"));
  EXPECT_FALSE(laufsperre::lauf_aktiv());
  laufsperre::pausieren(false);
  einrichtung_laeuft() = [] { return true; };
  EXPECT_FALSE(lauf_starten(settings, "Einrichtung"));
  EXPECT_FALSE(laufsperre::lauf_aktiv());
  einrichtung_laeuft() = nullptr;
  // Two quick starts: one run.
  EXPECT_TRUE(lauf_starten(settings, "manuell"));
  EXPECT_FALSE(lauf_starten(settings, "manuell"));
}

}  // namespace
}  // namespace fendrel::web
