// `fendrel senden` and `fendrel FILE…` (files opened with the program), run
// as the real program against a live instance on 127.0.0.1, and against no
// instance, where the program starts one without a window.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/datenordner.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/web/uebergabe.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/belegfoto.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"
#include "cli/cli_hilfen.hpp"

#include <signal.h>

namespace fs = std::filesystem;
using namespace fendrel;
using fendrel::test::cli::programm;

namespace {

// `verb` is "senden", or nothing for files opened with the program.
prozess::Ergebnis aufrufen(const fs::path& data_dir, const std::optional<std::string>& verb,
                           const std::vector<std::string>& dateien) {
  std::vector<std::string> argv = {programm(), "--data-dir", data_dir.string()};
  if (verb) argv.push_back(*verb);
  argv.insert(argv.end(), dateien.begin(), dateien.end());
  return prozess::ausfuehren(argv, {std::chrono::minutes(3), prozess::Ausgabe::erfassen,
                                    prozess::Ausgabe::erfassen, std::nullopt});
}

prozess::Ergebnis senden(const fs::path& data_dir, const std::vector<std::string>& dateien) {
  return aufrufen(data_dir, "senden", dateien);
}

// A configured data folder with consent, served by an application in this
// process once started. Home and configuration folders are the test's own;
// without a display no window and no desktop notice is attempted.
class Instanz {
 public:
  Instanz() {
    auto s = config::load_settings(data);
    s.data_dir = data;
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    s.ensure_dirs();
    config::save_settings(s);
    web::uebergabe_laufstarter() = [](const std::string&, const std::string&) {};
    app = web::create_app(data);
    server = std::make_unique<web::HttpServer>([this](web::Request& q) { return app->bearbeiten(q); });
  }
  void starten() {
    EXPECT_TRUE(server->binden("127.0.0.1", 0));
    faden = std::thread([this] { server->bedienen(); });
    starter::merke(data, server->port());
  }
  ~Instanz() {
    if (faden.joinable()) {
      server->stoppen();
      faden.join();
    }
    web::uebergabe_laufstarter() = nullptr;
  }
  std::int64_t belege() {
    auto conn = db::connect(config::load_settings(data).db_path());
    fendrel::migrationsdienste::migrate(conn);
    return conn.scalar("SELECT COUNT(*) FROM documents").as_int();
  }

  test::cli::Umgebung umgebung;
  test::Umgebungsvariable display{"DISPLAY", nullptr};
  test::Umgebungsvariable wayland{"WAYLAND_DISPLAY", nullptr};
  test::TempDir dir;
  fs::path data = dir / "daten";
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  std::thread faden;
};

TEST(Senden, HandsFilesToTheRunningInstance) {
  Instanz i;
  i.starten();
  auto datei = i.dir / "rechnung.pdf";
  util::write_atomic(datei, "%PDF-1.4\n%%EOF\n");
  auto r = senden(i.data, {datei.string(), (i.dir / "fehlt.pdf").string(), i.dir.path().string()});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 Beleg übernommen, die Verarbeitung läuft.\n");
  EXPECT_EQ(i.belege(), 1);

  // Without the instance's token the same hand-over is refused.
  fs::remove(i.data / "lokal.token");
  util::write_atomic(datei, "%PDF-1.4\n%%EOF\nneu\n");
  r = senden(i.data, {datei.string()});
  EXPECT_EQ(r.stdout_text, "Nicht angemeldet\n");
  EXPECT_EQ(i.belege(), 1);
}

TEST(Senden, NothingReadable) {
  Instanz i;
  // Only folders and missing paths: nobody is asked, nothing is started; a
  // missing file is named, and nothing to send is no failure.
  const auto fehlt = (i.dir / "fehlt.pdf").string();
  for (std::optional<std::string> verb : {std::optional<std::string>("senden"), std::optional<std::string>()}) {
    auto r = aufrufen(i.data, verb, {fehlt, i.dir.path().string()});
    if (verb) {
      EXPECT_EQ(r.returncode, 0);
      EXPECT_EQ(r.stdout_text, "Diese Datei gibt es nicht, es wurde nichts gesendet: " + fehlt + "\n");
      auto nur_ordner = aufrufen(i.data, verb, {i.dir.path().string()});
      EXPECT_EQ(nur_ordner.returncode, 0);
      EXPECT_EQ(nur_ordner.stdout_text, "Keine Datei ausgewählt.\n");
    } else {
      // A first word that is no verb and no file stays a wrong call.
      EXPECT_EQ(r.returncode, 2);
      EXPECT_NE(r.stderr_text.find("Unbekannter Befehl: "), std::string::npos) << r.stderr_text;
    }
  }
  EXPECT_FALSE(fs::exists(i.data / "laeuft.json"));
}

// `senden` with several files and files opened with the program reach the
// running instance; what arrived once is not taken in a second time.
TEST(Senden, SentAndOpenedFilesArriveExactlyOnce) {
  Instanz i;
  i.starten();
  auto a = i.dir / "a.pdf", b = i.dir / "b.jpg", c = i.dir / "c beleg.pdf";
  util::write_atomic(a, "%PDF-1.4\n%%EOF\n");
  test::bild_schreiben(b, test::tisch(120, 90));
  util::write_atomic(c, "%PDF-1.4\n%%EOF\nc\n");

  auto r = senden(i.data, {a.string(), b.string()});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "2 Belege übernommen, die Verarbeitung läuft.\n");
  EXPECT_EQ(i.belege(), 2);

  r = aufrufen(i.data, std::nullopt, {a.string()});
  EXPECT_EQ(r.stdout_text, "1 war schon da.\n") << r.stderr_text;
  r = senden(i.data, {a.string(), b.string()});
  EXPECT_EQ(r.stdout_text, "2 waren schon da.\n") << r.stderr_text;
  EXPECT_EQ(i.belege(), 2);

  r = aufrufen(i.data, std::nullopt, {c.string()});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 Beleg übernommen, die Verarbeitung läuft.\n");
  EXPECT_EQ(i.belege(), 3);
}

// The program that a hand-over started without a window: ended with the
// terminate signal, and only when its mark names this program's process.
struct Gestartet {
  fs::path data;
  ~Gestartet() { beenden(); }
  void beenden() {
    auto m = starter::marke(data);
    if (!m || !m->contains("pid")) return;
    long pid = (*m)["pid"].get<long>();
    if (!starter::fendrel_prozess(pid, programm())) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int n = 0; n < 300 && fs::exists("/proc/" + std::to_string(pid)) && starter::fendrel_prozess(pid, programm());
         ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST(Senden, WithoutARunningInstanceTheProgramStartsAndTakesThem) {
  Instanz i;  // configured, not served
  Gestartet gestartet{i.data};
  auto a = i.dir / "a.pdf", b = i.dir / "b.jpg", c = i.dir / "c.pdf";
  util::write_atomic(a, "%PDF-1.4\n%%EOF\n");
  test::bild_schreiben(b, test::tisch(120, 90));
  util::write_atomic(c, "%PDF-1.4\n%%EOF\nc\n");

  auto r = aufrufen(i.data, std::nullopt, {a.string()});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 Beleg übernommen, die Verarbeitung läuft.\n");
  EXPECT_EQ(i.belege(), 1);
  ASSERT_TRUE(starter::laufende_instanz(i.data)) << "the started program serves the named folder";

  // The started program keeps serving: the next hand-over finds it.
  const auto pid = (*starter::marke(i.data))["pid"];
  r = senden(i.data, {b.string()});
  EXPECT_EQ(r.stdout_text, "1 Beleg übernommen, die Verarbeitung läuft.\n") << r.stderr_text;
  EXPECT_EQ((*starter::marke(i.data))["pid"], pid);
  EXPECT_EQ(i.belege(), 2);

  gestartet.beenden();
  ASSERT_FALSE(starter::laufende_instanz(i.data));
  r = senden(i.data, {c.string()});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "1 Beleg übernommen, die Verarbeitung läuft.\n");
  EXPECT_EQ(i.belege(), 3);
}

// While the program serves the folder, `process` says where it runs instead
// of claiming a run that does not exist.
TEST(Senden, ProcessNamesTheServingInstance) {
  Instanz i;
  i.starten();
  datenordner::Ordnersperre sperre(i.data);  // held by the serving program for its whole life
  ASSERT_TRUE(sperre.nehmen(0));
  auto r = prozess::ausfuehren({programm(), "--data-dir", i.data.string(), "process"},
                               {std::chrono::minutes(3), prozess::Ausgabe::erfassen, prozess::Ausgabe::erfassen,
                                std::nullopt});
  EXPECT_EQ(r.returncode, 1) << r.stdout_text << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("fendrel läuft bereits für diesen Datenordner: http://127.0.0.1:" +
                               std::to_string(i.server->port())),
            std::string::npos)
      << r.stdout_text;
  EXPECT_EQ(r.stdout_text.find("Es läuft bereits eine Verarbeitung."), std::string::npos) << r.stdout_text;
}

}  // namespace
