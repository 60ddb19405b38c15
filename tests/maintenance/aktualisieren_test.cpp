/*
 * Checks how an installer is downloaded, verified, kept in the updates folder and logged, and how
 * it is checked again before installation. Ablage serves the bytes from loopback, and its leitung
 * is passed to lade in place of a real connection. Outcomes are read from three places: the files
 * in updates, the entries of protokoll with the newest first, and the text in stand().fehler. Each
 * test has its own folder, but stand() takes none, so its value belongs to the latest failure and
 * must be read right after it.
 */
#include "fendrel/maintenance/aktualisieren.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/tempdir.hpp"

namespace fendrel::aktualisieren {
namespace {

// Installers behind a local server; the test's line maps the feed's https
// address onto it, so the download check still sees the real address.
class Ablage {
 public:
  // The port is known after binding, before the thread starts to listen. The constructor returns
  // only once the server runs, so a test can send its first request at once.
  Ablage() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      if (std::string(req.matches[1]).ends_with("abbruch.exe")) {
        // Announces 20000 bytes, sends 10000 and then gives up. The client sees a transfer that
        // ends too early, not an HTTP error status.
        res.set_content_provider(20000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
          sink.write(std::string(10000, 'x').data(), 10000);
          return false;  // the connection drops half-way
        });
        return;
      }
      res.set_content(inhalt, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    faden_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // stop ends the listening loop so that join can return; destroying a thread that is still
  // joinable would end the program.
  ~Ablage() {
    server_.stop();
    faden_.join();
  }
  // The lambda copies the port and keeps no pointer to this object, but the server must still be
  // alive when it is called.
  Leitung leitung() const {
    const int port = port_;
    return [port](const std::string& url, const std::function<void(long, long long)>& kopf,
                  const std::function<bool(std::string_view)>& empfaenger, long& status) {
      std::string lokal = "http://127.0.0.1:" + std::to_string(port) + url.substr(url.find('/', 8));
      standard_leitung()(lokal, kopf, empfaenger, status);
    };
  }
  std::string inhalt = std::string(300000, 'i');

 private:
  httplib::Server server_;
  std::thread faden_;
  int port_ = 0;
};

// The final true marks the version as signed, which a download requires.
Version version(const std::string& datei, const std::string& sha) {
  return Version{"2.0.0", "2026-12-01", "", "https://updates.example/dl/" + datei, sha, true};
}

TEST(Aktualisieren, DownloadIsVerifiedLoggedAndCleanedUp) {
  test::TempDir dir;
  Ablage ablage;
  config::Settings s;
  fs::create_directories(dir / "updates");
  // Leftovers of an older version. The successful download has to remove them, as the directory
  // listing below shows.
  util::write_atomic(dir / "updates" / "fendrel-1.0.0.exe", "alt");
  util::write_atomic(dir / "updates" / "setup-1.0.0.log", "alt");

  auto gut = version("fendrel-2.0.0.exe", util::sha256_hex(ablage.inhalt));
  auto pfad = lade(dir.path(), gut, s, "hand", ablage.leitung());
  EXPECT_EQ(util::read_file(pfad), ablage.inhalt);
  EXPECT_EQ(bereit(dir.path(), gut), pfad);
  std::vector<std::string> namen;
  for (const auto& e : fs::directory_iterator(dir / "updates")) namen.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(namen.begin(), namen.end());
  EXPECT_EQ(namen, (std::vector<std::string>{"fendrel-2.0.0.exe", "fendrel-2.0.0.exe.sha256", "protokoll.json"}));
  auto log = protokoll(dir.path());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["ereignis"], "heruntergeladen");
  EXPECT_EQ(log[0]["bytes"], 300000);
  EXPECT_EQ(log[0]["quelle"], "hand");

  // A newer feed with another digest for the same name: not ready.
  EXPECT_FALSE(bereit(dir.path(), version("fendrel-2.0.0.exe", std::string(64, 'b'))));

  // A wrong digest and a dropped connection: nothing stored, no partial file, the reason logged.
  struct Fall {
    Version v;
    std::string grund_anfang;
  };
  // The first case arrives whole and fails on its digest; the second breaks off in transfer, so
  // its digest plays no part.
  const Fall faelle[] = {
      {version("falsch.exe", std::string(64, 'c')), "Die Prüfsumme stimmt nicht, die Datei wurde verworfen."},
      {version("abbruch.exe", std::string(64, 'c')), "HttpFehler: "},
  };
  for (const auto& f : faelle) {
    try {
      lade(dir.path(), f.v, s, "automatisch", ablage.leitung());
      ADD_FAILURE() << f.v.url;
    } catch (const LadeFehler& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(f.grund_anfang)) << e.what();
    }
    EXPECT_FALSE(fs::exists(zieldatei(dir.path(), f.v)));
    EXPECT_FALSE(fs::exists(zieldatei(dir.path(), f.v).string() + ".teil"));
    EXPECT_EQ(stand().fehler.substr(0, f.grund_anfang.size()), f.grund_anfang);
    EXPECT_EQ(protokoll(dir.path(), 1)[0]["ereignis"], "gescheitert");
    EXPECT_EQ(protokoll(dir.path(), 1)[0]["quelle"], "automatisch");
  }
  // The two failures must not have touched the good installer that was stored earlier.
  EXPECT_TRUE(bereit(dir.path(), gut));

  // The clean-up leaves the log alone.
  EXPECT_EQ(aufraeumen(dir.path()), 300000u + 65u);
  EXPECT_TRUE(fs::exists(dir / "updates" / "protokoll.json"));
  // The first call freed 300000 bytes of installer and 65 of digest file, 64 hex digits and a line
  // break. Nothing is left for a second one.
  EXPECT_EQ(aufraeumen(dir.path()), 0u);
}

TEST(Aktualisieren, InstallationRechecksTheDigest) {
  test::TempDir dir;
  fs::create_directories(dir / "updates");
  auto installer = dir / "updates" / "fendrel-2.0.0.dmg";
  util::write_atomic(installer, "geaendert");
  // The stored digest and the one passed in agree with each other, so only hashing the installer
  // again can reveal that its content has changed.
  util::write_atomic(installer.string() + ".sha256", std::string(64, 'a') + "\n");
  EXPECT_FALSE(installiere(dir.path(), installer, "2.0.0", std::string(64, 'a')));
  // Both files go, so that a later attempt starts from a new download.
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(installer.string() + ".sha256"));
  EXPECT_EQ(protokoll(dir.path(), 1)[0]["grund"], "pruefsumme");
  EXPECT_EQ(stand().fehler,
            "Die geladene Datei stimmt nicht mehr mit ihrer Prüfsumme überein und wurde entfernt. Beim nächsten "
            "Versuch lädt fendrel sie neu.");
}

TEST(Aktualisieren, LogKeepsTheNewest200) {
  test::TempDir dir;
  fs::create_directories(dir / "updates");
  util::Json liste = util::Json::array();
  // Fills the log to its limit with versions 0 to 199, the oldest first in the file.
  for (int i = 0; i < 200; ++i) liste.push_back({{"zeit", "2026-01-01T00:00:00"}, {"ereignis", "gefunden"}, {"version", std::to_string(i)}});
  util::write_atomic(dir / "updates" / "protokoll.json", util::dumps(liste));
  config::Settings s;
  // With automatic updates off, the background run only reports the new version and loads nothing.
  s.updates.set_automatisch(false);
  aktualisierung::Hinweis h{version("x.exe", std::string(64, 'a'))};
  EXPECT_EQ(hintergrund(dir.path(), s, h), "gemeldet");
  EXPECT_EQ(hintergrund(dir.path(), s, h), "nichts");
  // Asking for 500 makes sure that the 200 is the limit of the log and not of the query. One new
  // entry makes 201, so version 0 drops out and 1 becomes the last. Had the repeated report been
  // logged too, the last would be 2.
  auto alle = protokoll(dir.path(), 500);
  ASSERT_EQ(alle.size(), 200u);
  EXPECT_EQ(alle[0]["version"], "2.0.0");
  EXPECT_EQ(alle[199]["version"], "1");
}

}  // namespace
}  // namespace fendrel::aktualisieren
