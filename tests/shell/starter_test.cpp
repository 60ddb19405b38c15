#include "fendrel/shell/starter.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/db/connection.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/core/datenordner.hpp"
#include <signal.h>
#include <iostream>
#include "support/http_client.hpp"
#include "support/tempdir.hpp"
#include "support/zertifikat.hpp"
#include "fendrel/federation/zugang.hpp"

namespace fendrel::starter {
namespace {

// Whether the server on `basis` is this data folder's instance. Once an
// instance has stopped, a server of a test running alongside may already
// hold its port; that one answers, but for another folder.
bool antwortet_fuer(const std::string& basis, const std::filesystem::path& daten) {
  if (!probe(basis, 0.5)) return false;
  try {
    auto g = util::loads(test::http_get(basis + "gesundheit").body);
    return g.contains("instanz") && g["instanz"] == web::instanz_id(daten);
  } catch (const std::exception&) {
    return false;
  }
}

// A listening socket on 127.0.0.1 held for the test; port 0 lets the system choose.
class BelegterPort {
 public:
  explicit BelegterPort(int port = 0) {
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Like the program's own sockets: a port in TIME_WAIT counts as free,
    // one with a listener does not.
    int ja = 1;
    ::setsockopt(s_, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_, 4) == 0;
    socklen_t n = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~BelegterPort() { ::close(s_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int s_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

TEST(Starter, VerbsGoToTheCommandLineFlagsStartTheDesktop) {
  std::vector<std::vector<std::string>> gesehen;
  befehlszeile_setzen([&](const std::vector<std::string>& args) {
    gesehen.push_back(args);
    return 4;
  });
  EXPECT_EQ(main({"doctor"}), 4);
  EXPECT_EQ(main({"web", "--port", "8000"}), 4);
  ASSERT_EQ(gesehen.size(), 2u);
  EXPECT_EQ(gesehen[1], (std::vector<std::string>{"web", "--port", "8000"}));
  befehlszeile_setzen({});
  EXPECT_EQ(main({"gibtsnicht"}), 2);
}

TEST(Starter, PortCandidates) {
  std::vector<int> bereich;
  for (int p = 8000; p <= 8019; ++p) bereich.push_back(p);
  EXPECT_EQ(port_kandidaten(std::nullopt), bereich);
  EXPECT_EQ(port_kandidaten(0), bereich);
  auto mit = port_kandidaten(8123);
  EXPECT_EQ(mit.front(), 8123);
  EXPECT_EQ(mit.size(), 21u);
  EXPECT_EQ(port_kandidaten(8005).size(), 21u);  // a wish inside the range is simply tried twice
}

TEST(Starter, TakenPortsAreSkippedAndTheServerKeepsItsPort) {
  BelegterPort achttausend(8000);  // may fail when something else holds 8000: then it is taken anyway
  BelegterPort zufall;
  ASSERT_TRUE(zufall.ok());
  for (int wunsch : {8000, zufall.port()}) {
    web::HttpServer server([](web::Request&) { return web::Response::text("x"); });
    std::string fehler;
    auto port = port_nehmen(server, wunsch, "127.0.0.1", &fehler);
    ASSERT_TRUE(port) << fehler;
    EXPECT_NE(*port, wunsch);
    EXPECT_NE(*port, 8000);
    EXPECT_EQ(server.port(), *port);
    // The port stays bound by the server: nobody else gets it meanwhile.
    BelegterPort danach(*port);
    EXPECT_FALSE(danach.ok());
  }
  // The number-only form closes its socket again. Tests running beside this
  // one take ports of the same range, so a number may be gone a moment later:
  // one of a few tries must be bindable.
  bool wieder_frei = false;
  for (int i = 0; i < 5 && !wieder_frei; ++i) {
    int frei = freier_port(zufall.port());
    EXPECT_NE(frei, zufall.port());
    wieder_frei = BelegterPort(frei).ok();
  }
  EXPECT_TRUE(wieder_frei);
}

TEST(Starter, VersionOrder) {
  struct Fall {
    const char* alt;
    const char* neu;
    bool aelter;
  };
  for (const auto& f : std::vector<Fall>{{"0.1.9", "0.1.10", true},
                                         {"0.1.10", "0.1.9", false},
                                         {"0.1.6b", "0.1.6", false},
                                         {"0.1.5b", "0.1.6", true},
                                         {"0.1", "0.1.0", true},
                                         {"0.1.0", "0.1.0", false},
                                         {"0", "0.0.1", true}})
    EXPECT_EQ(ist_aelter(f.alt, f.neu), f.aelter) << f.alt << " < " << f.neu;
  EXPECT_FALSE(ist_aelter(std::optional<util::Json>{}));
  EXPECT_TRUE(ist_aelter(util::Json{{"port", 8000}}));  // a mark without version comes from an old version
}

TEST(Starter, MarkIsRemovedOnlyWhileItIsStillTheSame) {
  test::TempDir dir;
  EXPECT_FALSE(marke(dir.path()));
  merke(dir.path(), 8123);
  auto m = marke(dir.path());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["port"], 8123);
  EXPECT_EQ((*m)["schema"], "http");
  EXPECT_EQ((*m)["pid"], static_cast<long long>(::getpid()));
  auto text = util::read_file(dir / "laeuft.json");
  EXPECT_EQ(text.rfind("{\"port\": 8123, \"schema\": \"http\", \"pid\": ", 0), 0u);
  EXPECT_EQ(text.back(), '\n');

  auto anderes = *m;
  anderes["seit"] = 1.5;
  vergiss(dir.path(), anderes);
  EXPECT_TRUE(marke(dir.path()));
  vergiss(dir.path(), m);
  EXPECT_FALSE(marke(dir.path()));

  // A stale mark (nobody answers, no process of this program) is removed.
  util::write_atomic(dir / "laeuft.json", "{\"port\": 1, \"pid\": 0, \"seit\": 1.0}\n");
  EXPECT_FALSE(laufende_instanz(dir.path(), [](const std::string&) { return false; }));
  EXPECT_FALSE(marke(dir.path()));
  // Not JSON, or without a usable port: nothing runs, the file stays.
  util::write_atomic(dir / "laeuft.json", "{\"port\": \"x\"}");
  EXPECT_FALSE(laufende_instanz(dir.path(), [](const std::string&) { return true; }));
  EXPECT_TRUE(std::filesystem::exists(dir / "laeuft.json"));
  util::write_atomic(dir / "laeuft.json", "{\"port\": 8123}");
  EXPECT_EQ(laufende_instanz(dir.path(), [](const std::string&) { return true; }), "http://127.0.0.1:8123/");
}

// The real program, started without a verb on a fresh data folder.
class Programm {
 public:
  Programm(const test::TempDir& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {(std::filesystem::path(FENDREL_TEST_BINARY_DIR) / "fendrel").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ::setenv("FENDREL_DATA_DIR", dir.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    p_.emplace(prozess::starten(argv, {std::nullopt, prozess::Ausgabe::erfassen, prozess::Ausgabe::verwerfen,
                                       std::nullopt}));
  }
  ~Programm() {
    if (p_ && !p_->abfragen()) p_->toeten();
  }
  // The next line of standard output, waiting up to `sekunden`.
  std::string zeile(int sekunden = 20) {
    auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(sekunden);
    while (std::chrono::steady_clock::now() < ende) {
      auto nl = puffer_.find('\n');
      if (nl != std::string::npos) {
        auto z = puffer_.substr(0, nl);
        puffer_.erase(0, nl + 1);
        return z;
      }
      pollfd pfd{p_->stdout_fd(), POLLIN, 0};
      if (::poll(&pfd, 1, 200) > 0) {
        char b[4096];
        auto n = ::read(p_->stdout_fd(), b, sizeof b);
        if (n <= 0) break;
        puffer_.append(b, static_cast<std::size_t>(n));
      }
    }
    return puffer_;
  }
  prozess::Prozess& p() { return *p_; }

 private:
  std::optional<prozess::Prozess> p_;
  std::string puffer_;
};

TEST(Starter, DesktopStartServesUntilTerminated) {
  test::TempDir dir;
  BelegterPort belegt;  // the configured port is taken: the start goes on to 8000..8019 or any
  std::filesystem::create_directories(dir.path());
  util::write_atomic(dir / "config.toml", "[netz]\nport = " + std::to_string(belegt.port()) + "\n");

  Programm erstes(dir, {"--leise"});
  auto zeile = erstes.zeile();
  const std::string anfang = "fendrel läuft: http://127.0.0.1:";
  ASSERT_EQ(zeile.rfind(anfang, 0), 0u) << zeile;
  int port = std::stoi(zeile.substr(anfang.size()));
  EXPECT_NE(port, belegt.port());
  auto basis = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(zeile, "fendrel läuft: " + basis);
  EXPECT_TRUE(warte_bereit(basis));  // generous: the machine may be busy
  auto mark = marke(dir.path());
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["port"], port);
  EXPECT_EQ((*mark)["pid"], erstes.p().pid());

  // A second start on the same folder brings the first forward and ends with 0.
  Programm zweites(dir, {});
  EXPECT_EQ(zweites.zeile(), "fendrel läuft schon: " + basis);
  EXPECT_EQ(zweites.p().warten(std::chrono::seconds(30)), 0);
  EXPECT_EQ((*marke(dir.path()))["pid"], erstes.p().pid());

  // SIGTERM stops the server cleanly; the mark goes with it.
  erstes.p().beenden();
  EXPECT_EQ(erstes.p().warten(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(marke(dir.path()));
  EXPECT_FALSE(antwortet_fuer(basis, dir.path()));
}

TEST(Starter, FilesDroppedIntoASourceFolderAreProcessedWithoutAClick) {
  test::TempDir dir;
  test::FakeOllama modell;
  for (auto& m : test::FakeOllama::standard_models()) modell.add_model(m);
  test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "other", "direction": "none", "language": "de", "confidence": 0.9})";
  modell.add_rule(k);
  modell.start();
  const auto quelle = dir / "quelle";
  std::filesystem::create_directories(quelle);
  config::Settings s;
  s.data_dir = dir.path();
  s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
  s.datenschutz.set_fassung(1);
  s.processing.set_suggest_tags(false);
  s.llm.set_base_url(modell.base_url());
  s.paths.set_inbox({quelle.string()});
  s.netz.set_port(freier_port(0));
  config::save_settings(s);

  Programm p(dir, {"--leise"});
  ASSERT_EQ(p.zeile().rfind("fendrel läuft: ", 0), 0u);
  // Wait until the first scheduled run (at the first tick) has ended, so
  // that the files below are found by the folder watcher, not by that run.
  auto zaehle = [&](const std::string& sql) -> std::int64_t {
    try {
      auto c = db::connect(s.db_path());
      return c.scalar(sql).as_int();
    } catch (const std::exception&) {
      return -1;
    }
  };
  for (int i = 0; i < 600 && zaehle("SELECT count(*) FROM jobs WHERE kind = 'process' AND status != 'RUNNING'") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_GE(zaehle("SELECT count(*) FROM jobs WHERE kind = 'process'"), 1);

  for (int i = 0; i < 3; ++i)
    test::pdf_mit_text(quelle / ("brief" + std::to_string(i) + ".pdf"),
                       {{"Sehr geehrte Damen und Herren,", "wir bestätigen den Vertrag Nr. " + std::to_string(i),
                         "Mit freundlichen Grüßen"}});
  // Debounce, settle time and one run; bounded generously for a busy machine.
  std::int64_t fertig = 0;
  for (int i = 0; i < 1200; ++i) {
    fertig = zaehle("SELECT count(*) FROM documents WHERE status IN ('PROCESSED', 'NEEDS_REVIEW')");
    if (fertig == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(fertig, 3);
  EXPECT_GE(zaehle("SELECT count(*) FROM jobs WHERE kind = 'process' AND \"trigger\" IN "
                   "('neue Datei', 'Datei wird noch geschrieben', 'Nachschub')"),
            1);
  EXPECT_TRUE(std::filesystem::exists(dir / "einstellungsstand.json"));
  p.p().beenden();
  EXPECT_EQ(p.p().warten(std::chrono::seconds(30)), 0);
}

TEST(Starter, SharingWithoutPasswordListensOnlyHere) {
  test::TempDir dir;
  int wunsch = freier_port(0);
  std::filesystem::create_directories(dir.path());
  util::write_atomic(dir / "config.toml", "[netz]\nfreigabe = true\nport = " + std::to_string(wunsch) + "\n");
  Programm p(dir, {"--leise"});
  EXPECT_EQ(p.zeile(),
            "Freigabe ist eingeschaltet, aber kein Passwort gesetzt. fendrel hört deshalb nur auf diesem Rechner.");
  EXPECT_EQ(p.zeile(),
            "Freigabe ist eingeschaltet, aber kein Zertifikat vorhanden. fendrel hört deshalb nur auf diesem Rechner.");
  auto z = p.zeile();
  EXPECT_EQ(z.rfind("fendrel läuft: http://127.0.0.1:", 0), 0u) << z;
  p.p().beenden();
  EXPECT_EQ(p.p().warten(std::chrono::seconds(30)), 0);
}

TEST(Starter, SharingWithPasswordAndCertificateServesTlsAndAPlainLocalWindow) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path());
  zugang::setze_passwort(dir.path(), "lang genug 123");
  test::zertifikat_schreiben(dir.path());
  util::write_atomic(dir / "config.toml", "[netz]\nfreigabe = true\nport = " + std::to_string(freier_port(0, "0.0.0.0")) + "\n");
  Programm p(dir, {"--leise"});
  // The test's certificate stands alone, as before the own authority existed:
  // the start replaces it by a two-level chain first.
  EXPECT_EQ(p.zeile(), "Zertifikat ohne Zertifizierungsstelle ersetzt; das Handy kann der neuen vertrauen.");
  auto lokal = p.zeile();
  auto netz = p.zeile();
  const std::string anfang = "fendrel läuft: http://127.0.0.1:";
  ASSERT_EQ(lokal.rfind(anfang, 0), 0u) << lokal;
  int fenster_port = std::stoi(lokal.substr(anfang.size()));
  ASSERT_EQ(netz.rfind("im Netz: https auf Port ", 0), 0u) << netz;
  int port = std::stoi(netz.substr(24));
  EXPECT_NE(port, fenster_port);
  // The local window is plain HTTP on loopback; the mark names it.
  EXPECT_TRUE(probe("http://127.0.0.1:" + std::to_string(fenster_port) + "/"));
  EXPECT_EQ((*marke(dir.path()))["port"], fenster_port);
  EXPECT_EQ((*marke(dir.path()))["schema"], "http");
  // The network port speaks TLS only.
  test::HttpAnfrage https{"GET", "https://127.0.0.1:" + std::to_string(port) + "/gesundheit", {}, {}, {}, true};
  EXPECT_EQ(test::http(https).status, 200);
  EXPECT_THROW(test::http_get("http://127.0.0.1:" + std::to_string(port) + "/gesundheit"), std::runtime_error);
  // Without a session the API stays closed even to the local window.
  EXPECT_EQ(test::http_get("http://127.0.0.1:" + std::to_string(fenster_port) + "/api/x").status, 401);
  p.p().beenden();
  EXPECT_EQ(p.p().warten(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(marke(dir.path()));
}

// --- identity, take-over, stop, the web verb ----------------------------------------

bool lebt(pid_t p) {
  auto stat = util::try_read_file("/proc/" + std::to_string(p) + "/stat");
  if (!stat) return false;
  auto zu = stat->rfind(')');
  return zu != std::string::npos && zu + 2 < stat->size() && (*stat)[zu + 2] != 'Z';
}

// A live application of the folder served in this process.
class EigenerServer {
 public:
  explicit EigenerServer(const std::filesystem::path& data_dir) {
    app_ = web::create_app(data_dir);
    server_ = std::make_unique<web::HttpServer>([this](web::Request& r) { return app_->bearbeiten(r); });
    EXPECT_TRUE(server_->binden("127.0.0.1", 0));
    faden_ = std::thread([this] { server_->bedienen(); });
  }
  ~EigenerServer() {
    server_->stoppen();
    faden_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::HttpServer> server_;
  std::thread faden_;
};

TEST(Starter, OnlyTheProvenInstanceIsEverSignalled) {
  // The default data folder carries the program's name; a process whose
  // command line merely mentions it is somebody else's.
  test::TempDir wurzel;
  auto daten = wurzel / "fendrel-daten";
  std::filesystem::create_directories(daten);
  util::write_atomic(daten / "processing.log", "x\n");
  auto tail = prozess::starten({"tail", "-f", (daten / "processing.log").string()});
  auto falsch = daten / "fendrel";  // sleep under the program's name
  std::filesystem::copy_file("/bin/sleep", falsch);
  auto schlaf = prozess::starten({falsch.string(), "300"});
  const std::vector<pid_t> fremde = {tail.pid(), schlaf.pid()};

  EigenerServer eigen(daten);
  for (pid_t p : fremde) {
    EXPECT_FALSE(fendrel_prozess(p)) << p;
    EXPECT_FALSE(haelt_port(p, eigen.port()));
    // Its mark names a port where this folder's instance really answers:
    // still not proven, never signalled, and a take-over leaves it alone.
    util::Json mark{{"port", eigen.port()}, {"schema", "http"}, {"pid", p}, {"seit", 1.0}, {"version", "0.0.1"}};
    EXPECT_FALSE(instanz_prozess(daten, mark));
    util::write_atomic(daten / "laeuft.json", util::dumps(mark) + "\n");
    EXPECT_TRUE(loese_ab(daten, mark, 0.3));
    EXPECT_TRUE(lebt(p));
    // Nobody answers under a stale mark: it goes, the process stays.
    mark["port"] = 1;
    util::write_atomic(daten / "laeuft.json", util::dumps(mark) + "\n");
    EXPECT_FALSE(laufende_instanz(daten));
    EXPECT_FALSE(marke(daten));
    EXPECT_TRUE(lebt(p));
  }
  // The test program itself runs its own executable and holds the port:
  // proven for this folder, not for another.
  EXPECT_TRUE(fendrel_prozess(::getpid()));
  EXPECT_TRUE(haelt_port(::getpid(), eigen.port()));
  util::Json selbst{{"port", eigen.port()}, {"pid", ::getpid()}};
  EXPECT_EQ(instanz_prozess(daten, selbst), ::getpid());
  test::TempDir anderer;
  EXPECT_FALSE(instanz_prozess(anderer.path(), selbst));
  tail.toeten();
  schlaf.toeten();
}

TEST(Starter, TakeOverEndsTheRunningInstanceAndOneProgramServes) {
  test::TempDir dir;
  Programm erstes(dir, {"--leise"});
  auto z = erstes.zeile();
  ASSERT_EQ(z.rfind("fendrel läuft: ", 0), 0u) << z;
  Programm zweites(dir, {"--leise", "--uebernehmen"});
  EXPECT_EQ(zweites.zeile(), "fendrel startet neu und löst den laufenden Betrieb ab");
  // The take-over waits up to 20 s for the old instance to end and up to
  // 15 s more for the folder's lock; a loaded machine may need all of it.
  auto z2 = zweites.zeile(90);
  ASSERT_EQ(z2.rfind("fendrel läuft: ", 0), 0u) << z2;
  // The first ends as on any quit; the second serves and owns the mark.
  EXPECT_EQ(erstes.p().warten(std::chrono::seconds(60)), 0);
  auto mark = marke(dir.path());
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["pid"], zweites.p().pid());
  EXPECT_TRUE(probe(z2.substr(std::string("fendrel läuft: ").size()), 10));
  zweites.p().beenden();
  EXPECT_EQ(zweites.p().warten(std::chrono::seconds(60)), 0);
}

TEST(Starter, WatchdogEndsAProgramThatHangsAfterTheQuit) {
  test::TempDir dir;
  Programm p(dir, {"--leise"});
  auto z = p.zeile();
  const std::string anfang = "fendrel läuft: http://127.0.0.1:";
  ASSERT_EQ(z.rfind(anfang, 0), 0u) << z;
  int port = std::stoi(z.substr(anfang.size()));
  // A client that never finishes its request holds a server thread long
  // past the graceful stop.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const char halb[] = "GET /gesundheit HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_GT(::write(s, halb, sizeof halb - 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto beginn = std::chrono::steady_clock::now();
  p.p().beenden();
  EXPECT_EQ(p.p().warten(std::chrono::seconds(60)), 0);
  auto dauer = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
  std::cout << "Ende nach dem Beenden: " << dauer << " s\n";
  ::close(s);
}

// A free port below the system's range for ports chosen on request: the
// test holds it for half a minute before the program binds it, and other
// tests binding port 0 must not be handed it meanwhile. Unlike 8000 to 8019
// no other test starting a program reaches for it either.
int zufallsport() {
  int unten = 32768;
  if (std::ifstream bereich("/proc/sys/net/ipv4/ip_local_port_range"); bereich) bereich >> unten;
  static std::mt19937 zufall(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr)));
  const int von = 20000, bis = std::max(von + 1000, unten);
  for (int versuch = 0; versuch < 200; ++versuch) {
    const int port = von + static_cast<int>(zufall() % static_cast<unsigned>(bis - von));
    if (BelegterPort(port).ok()) return port;
  }
  return BelegterPort().port();
}

TEST(Starter, WebVerbWaitsWhileAnotherInstanceServesAndThenServes) {
  test::TempDir dir;
  int port = zufallsport();
  std::filesystem::create_directories(dir.path());
  util::write_atomic(dir / "config.toml", "[netz]\nport = " + std::to_string(zufallsport()) + "\n");
  Programm desktop(dir, {"--leise"});
  auto z = desktop.zeile();
  ASSERT_EQ(z.rfind("fendrel läuft: ", 0), 0u) << z;
  // Until it answers, the folder only counts as held by a starting program.
  ASSERT_TRUE(warte_bereit(z.substr(std::string("fendrel läuft: ").size())));
  Programm web(dir, {"web", "--no-open", "--port", std::to_string(port)});
  EXPECT_EQ(web.zeile(), "fendrel dient diesem Datenordner schon (" + dir.path().string() + "); web wartet.");
  desktop.p().beenden();
  EXPECT_EQ(desktop.p().warten(std::chrono::seconds(60)), 0);
  // Within one standby interval it serves on its fixed port, without a new start.
  std::string dienst;
  for (int i = 0; i < 4 && dienst.empty(); ++i) dienst = web.zeile();
  EXPECT_EQ(dienst, "Web-Oberfläche: http://127.0.0.1:" + std::to_string(port) + "  (Beenden mit Strg+C)");
  const auto basis = "http://127.0.0.1:" + std::to_string(port) + "/";
  // The address is announced just before the server binds it: ask until it
  // answers, as the program itself does before it opens a browser.
  const bool antwortet = warte_bereit(basis);
  // When it does not answer, what it said next tells why (a refused port, say).
  EXPECT_TRUE(antwortet) << "then it said: " << (antwortet ? std::string() : web.zeile());
  auto mark = marke(dir.path());
  ASSERT_TRUE(mark);
  EXPECT_EQ((*mark)["pid"], web.p().pid());
  // An interrupt stops it: status 1, mark gone, the folder free again.
  ::kill(web.p().pid(), SIGINT);
  EXPECT_EQ(web.p().warten(std::chrono::seconds(60)), 1);
  EXPECT_FALSE(marke(dir.path()));
  datenordner::Ordnersperre sperre(dir.path());
  EXPECT_TRUE(sperre.nehmen(0));
}

TEST(Starter, WebVerbOnATakenPortEndsWithStatusOne) {
  test::TempDir dir;
  BelegterPort belegt;
  ASSERT_TRUE(belegt.ok());
  Programm web(dir, {"web", "--no-open", "--port", std::to_string(belegt.port())});
  EXPECT_EQ(web.p().warten(std::chrono::seconds(60)), 1);
  EXPECT_FALSE(marke(dir.path()));
}

TEST(Starter, RestartStartsOneSuccessorWithinTheIntentTime) {
  test::TempDir dir;
  std::vector<std::vector<std::string>> gestartet;
  auto starter = [&](const std::vector<std::string>& befehl) { gestartet.push_back(befehl); };
  const std::vector<std::string> befehl = {"/opt/fendrel/fendrel", "--uebernehmen"};
  EXPECT_TRUE(neustarten(starter, dir.path(), befehl));
  EXPECT_TRUE(neustart_absicht_aktiv(dir.path()));
  EXPECT_FALSE(neustarten(starter, dir.path(), befehl));  // a second click within 60 seconds
  EXPECT_EQ(gestartet.size(), 1u);
  // An intent that never arrived expires.
  util::write_atomic(dir / "neustart.json", "{\"seit\": 1.0, \"pid\": 1}\n");
  EXPECT_FALSE(neustart_absicht_aktiv(dir.path()));
  EXPECT_TRUE(neustarten(starter, dir.path(), befehl));
  EXPECT_EQ(gestartet.size(), 2u);
  for (const char* kaputt : {"", "[]", "{\"seit\": \"morgen\"}", "{\"pid\": 3}"}) {
    util::write_atomic(dir / "neustart.json", kaputt);
    EXPECT_FALSE(neustart_absicht_aktiv(dir.path())) << kaputt;
  }
  neustart_absicht_loeschen(dir.path());
  neustart_absicht_loeschen(dir.path());  // a missing file is no error
  // A failed start is reported and the running instance goes on.
  EXPECT_FALSE(neustarten([](const std::vector<std::string>&) { throw std::runtime_error("kein Bündel"); },
                          test::TempDir().path(), befehl));
  // Run from the source tree there is no restart command.
  EXPECT_FALSE(neustartbefehl());
}

TEST(Starter, WindowIsReplacedOnlyWhenThePreviousPortDiffers) {
  EXPECT_FALSE(fenster_ersetzen(std::nullopt, 8000));
  EXPECT_FALSE(fenster_ersetzen(util::Json{{"port", 8000}}, 8000));
  EXPECT_FALSE(fenster_ersetzen(util::Json{{"port", 0}}, 8000));
  EXPECT_FALSE(fenster_ersetzen(util::Json{{"port", "x"}}, 8000));
  EXPECT_TRUE(fenster_ersetzen(util::Json{{"port", 8001}}, 8000));
}

TEST(Starter, OwnModelServiceIsStoppedOthersAreLeftAlone) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "ollama" / "bin");
  auto eigen_pfad = dir / "ollama" / "bin" / "ollama";
  std::filesystem::copy_file("/bin/sleep", eigen_pfad);
  auto eigen = prozess::starten({eigen_pfad.string(), "300"});
  auto fremd = prozess::starten({"sleep", "300"});
  for (int i = 0; i < 100 && eigene_modelldienste(dir.path()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(eigene_modelldienste(dir.path()), (std::vector<long>{eigen.pid()}));
  beende_eigenes_ollama(dir.path(), 2.0);
  EXPECT_EQ(eigen.warten(std::chrono::seconds(10)), -SIGTERM);
  EXPECT_TRUE(lebt(fremd.pid()));
  fremd.toeten();
  // Nothing of its own runs: nothing happens.
  beende_eigenes_ollama(test::TempDir().path());
}

}  // namespace
}  // namespace fendrel::starter
