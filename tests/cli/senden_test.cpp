// `fendrel senden`, run as the real program against a live instance on 127.0.0.1.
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
#include "support/tempdir.hpp"
#include "cli/cli_hilfen.hpp"

namespace fs = std::filesystem;
using namespace fendrel;
using fendrel::test::cli::programm;

namespace {

prozess::Ergebnis senden(const fs::path& data_dir, const std::vector<std::string>& dateien) {
  std::vector<std::string> argv = {programm(), "--data-dir", data_dir.string(), "senden"};
  argv.insert(argv.end(), dateien.begin(), dateien.end());
  return prozess::ausfuehren(argv, {std::chrono::minutes(3), prozess::Ausgabe::erfassen,
                                    prozess::Ausgabe::erfassen, std::nullopt});
}

// A configured data folder with consent, served by an application in this process.
class Instanz {
 public:
  Instanz() {
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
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

TEST(Senden, NothingReadableOrNoInstance) {
  Instanz i;
  // Only folders and missing paths: nobody is asked.
  auto r = senden(i.data, {i.dir.path().string(), (i.dir / "fehlt.pdf").string()});
  EXPECT_EQ(r.returncode, 4);
  EXPECT_EQ(r.stdout_text, "Keine Datei ausgewählt.\n");

  auto datei = i.dir / "rechnung.pdf";
  util::write_atomic(datei, "%PDF-1.4\n%%EOF\n");
  r = senden(i.data, {datei.string()});
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.stdout_text, "fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.\n");

  // The verb needs no configuration: a data folder never set up gets the same answer.
  r = senden(i.dir / "leer", {datei.string()});
  EXPECT_EQ(r.returncode, 3) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.\n");
  EXPECT_FALSE(fs::exists(i.dir / "leer" / "config.toml"));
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
