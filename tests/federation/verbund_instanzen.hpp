#pragma once
// Two instances of the real program in two network namespaces joined by a
// veth pair, for the end-to-end tests of the device group. The namespaces
// are made by the value of `Netz` and removed on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace fendrel::test::verbund_ende {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PASSWORT = "ein-langes-passwort";
constexpr const char* HAUPTPASSWORT = "test-hauptpasswort";
constexpr const char* FAKETIME_BIBLIOTHEK = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

inline int ausfuehren(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two namespaces and the veth pair; removed with the value.
struct Netz {
  std::string a, b;
  bool gemacht = false;
  Netz() {
    const auto n = std::to_string(::getpid());
    a = "fv62a" + n;
    b = "fv62b" + n;
    if (ausfuehren({"ip", "netns", "add", a}) != 0) return;
    if (ausfuehren({"ip", "netns", "add", b}) != 0) return;
    const auto va = "fva" + n, vb = "fvb" + n;
    gemacht = ausfuehren({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) == 0 &&
              ausfuehren({"ip", "link", "set", va, "netns", a}) == 0 &&
              ausfuehren({"ip", "link", "set", vb, "netns", b}) == 0 &&
              ausfuehren({"ip", "-n", a, "addr", "add", "10.62.0.1/24", "dev", va}) == 0 &&
              ausfuehren({"ip", "-n", b, "addr", "add", "10.62.0.2/24", "dev", vb}) == 0 &&
              ausfuehren({"ip", "-n", a, "link", "set", va, "up"}) == 0 &&
              ausfuehren({"ip", "-n", b, "link", "set", vb, "up"}) == 0 &&
              ausfuehren({"ip", "-n", a, "link", "set", "lo", "up"}) == 0 &&
              ausfuehren({"ip", "-n", b, "link", "set", "lo", "up"}) == 0 &&
              ausfuehren({"ip", "-n", a, "route", "add", "default", "dev", va}) == 0 &&
              ausfuehren({"ip", "-n", b, "route", "add", "default", "dev", vb}) == 0;
  }
  ~Netz() {
    // Removing a namespace removes its end of the veth pair, and with it the other end.
    ausfuehren({"ip", "netns", "del", a});
    ausfuehren({"ip", "netns", "del", b});
  }
};

// Three or more namespaces, each with a veth pair to a bridge in a namespace
// of its own, so every device reaches every other (10.63.0.1, .2, ...).
struct Gruppennetz {
  std::string bruecke;
  std::vector<std::string> ns, ips;
  bool gemacht = false;
  explicit Gruppennetz(int anzahl) {
    const auto n = std::to_string(::getpid());
    bruecke = "fv74br" + n;
    if (ausfuehren({"ip", "netns", "add", bruecke}) != 0) return;
    gemacht = ausfuehren({"ip", "-n", bruecke, "link", "add", "br0", "type", "bridge"}) == 0 &&
              ausfuehren({"ip", "-n", bruecke, "link", "set", "br0", "up"}) == 0;
    for (int i = 0; i < anzahl && gemacht; ++i) {
      const auto k = std::to_string(i);
      ns.push_back("fv74" + k + "x" + n);
      ips.push_back("10.63.0." + std::to_string(i + 1));
      const auto innen = "fvg" + k + "x" + n, aussen = "fvh" + k + "x" + n;
      gemacht = ausfuehren({"ip", "netns", "add", ns.back()}) == 0 &&
                ausfuehren({"ip", "link", "add", innen, "type", "veth", "peer", "name", aussen}) == 0 &&
                ausfuehren({"ip", "link", "set", innen, "netns", ns.back()}) == 0 &&
                ausfuehren({"ip", "link", "set", aussen, "netns", bruecke}) == 0 &&
                ausfuehren({"ip", "-n", bruecke, "link", "set", aussen, "master", "br0"}) == 0 &&
                ausfuehren({"ip", "-n", bruecke, "link", "set", aussen, "up"}) == 0 &&
                ausfuehren({"ip", "-n", ns.back(), "addr", "add", ips.back() + "/24", "dev", innen}) == 0 &&
                ausfuehren({"ip", "-n", ns.back(), "link", "set", innen, "up"}) == 0 &&
                ausfuehren({"ip", "-n", ns.back(), "link", "set", "lo", "up"}) == 0 &&
                ausfuehren({"ip", "-n", ns.back(), "route", "add", "default", "dev", innen}) == 0;
    }
  }
  ~Gruppennetz() {
    for (const auto& x : ns) ausfuehren({"ip", "netns", "del", x});
    ausfuehren({"ip", "netns", "del", bruecke});
  }
};

// Runs `f` on a thread that has entered the namespace: its sockets live there.
template <class F>
auto in_netz(const std::string& ns, F f) -> decltype(f()) {
  std::optional<decltype(f())> ergebnis;
  std::exception_ptr fehler;
  std::thread t([&] {
    try {
      const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
      ::close(fd);
      ergebnis = f();
    } catch (...) {
      fehler = std::current_exception();
    }
  });
  t.join();
  if (fehler) std::rethrow_exception(fehler);
  return std::move(*ergebnis);
}

struct Instanz {
  test::TempDir dir;
  std::string ns, ip;
  pid_t pid = -1;
  std::string keks;
  // A clock offset in seconds ("+72000"): the program runs with libfaketime.
  std::string uhr;

  void vorbereiten(const std::string& gegenueber) {
    netz::erzeuge(dir.path());
    zugang::setze_passwort(dir.path(), PASSWORT);
    util::write_atomic(dir / "config.toml", "[netz]\nfreigabe = true\nport = 8443\nerlaubte_namen = [\"" + ip +
                                                "\"]\n");
    (void)gegenueber;
  }

  void starten(const std::string& gegenueber) {
    const auto exe = (fs::path(FENDREL_TEST_BINARY_DIR) / "fendrel").string();
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env",
                                     "FENDREL_DATA_DIR=" + dir.path().string(),
                                     std::string("FENDREL_MASTER_PASSWORD=") + HAUPTPASSWORT,
                                     "FENDREL_RUNDRUF_ZIELE=" + gegenueber + ":8717",
                                     "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string()};
    // Preloaded, not through the faketime wrapper: that forks, and a stop
    // would reach the wrapper only.
    // Under AddressSanitizer the preloaded clock comes before its runtime,
    // which it refuses unless told that the order is intended.
    if (!uhr.empty()) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      argv.insert(argv.end(), {"LD_PRELOAD=" + std::string(FAKETIME_BIBLIOTHEK), "FAKETIME=" + uhr,
                               "FAKETIME_DONT_FAKE_MONOTONIC=1",
                               "ASAN_OPTIONS=" + std::string(asan && *asan ? asan + std::string(":") : "") +
                                   "verify_asan_link_order=0"});
    }
    argv.insert(argv.end(), {exe, "web", "--port", "8443", "--no-open"});
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "ausgabe.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawnp(&pid, "ip", &fa, nullptr, a.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  std::string url(const std::string& pfad) const { return "https://" + ip + ":8443" + pfad; }

  test::HttpAntwort anfrage(const std::string& methode, const std::string& pfad, const std::string& body = "") {
    test::HttpAnfrage a;
    a.method = methode;
    a.url = url(pfad);
    a.body = body;
    a.zertifikat_egal = true;
    a.headers = {"Content-Type: application/json"};
    if (!keks.empty()) a.headers.push_back("Cookie: " + keks);
    return in_netz(ns, [&] { return test::http(a); });
  }

  bool bereit() {
    for (int i = 0; i < 150; ++i) {
      try {
        if (anfrage("GET", "/gesundheit").status == 200) return true;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void anmelden() {
    auto r = anfrage("POST", "/api/anmelden", util::Json{{"passwort", PASSWORT}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto k = r.header("set-cookie");
    keks = k.substr(0, k.find(';'));
  }

  // Stops the program (TERM, after ten seconds KILL); it can be started again.
  void beenden() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    bool weg = false;
    for (int i = 0; i < 100 && !weg; ++i) {
      weg = ::waitpid(pid, nullptr, WNOHANG) == pid;
      if (!weg) std::this_thread::sleep_for(100ms);
    }
    if (!weg) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  ~Instanz() {
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
      std::cerr << "--- " << ip << ":\n" << util::try_read_file(dir / "ausgabe.txt").value_or("") << "\n";
    beenden();
  }
};

inline std::string beleg_ablegen(const fs::path& dir, const std::string& name, const std::string& inhalt) {
  auto settings = config::load_settings(dir);
  settings.ensure_dirs();
  auto conn = db::connect(settings.db_path());
  migrationsdienste::migrate(conn);
  const auto sha = util::sha256_hex(inhalt);
  auto g = store::store_bytes(dir, inhalt, name, sha);
  db::register_document(conn, sha, name, g.stored_path, name, static_cast<std::int64_t>(inhalt.size()),
                        "2026-01-01T00:00:00");
  conn.commit();
  util::write_atomic(filing::sidecar_pfade(settings, g.stored_path).second, "Text von " + name);
  return sha;
}

// The two instances of a test, each in its own namespace of `netz`, set up
// to let the other in.
struct Paar {
  Instanz erster, zweiter;
  explicit Paar(const Netz& netz) {
    erster.ns = netz.a;
    erster.ip = "10.62.0.1";
    zweiter.ns = netz.b;
    zweiter.ip = "10.62.0.2";
    erster.vorbereiten(zweiter.ip);
    zweiter.vorbereiten(erster.ip);
  }
};

// The instances of a group network, each set up to let itself be reached.
struct Gruppe {
  std::vector<std::unique_ptr<Instanz>> geraete;
  explicit Gruppe(const Gruppennetz& netz) {
    for (std::size_t i = 0; i < netz.ns.size(); ++i) {
      auto g = std::make_unique<Instanz>();
      g->ns = netz.ns[i];
      g->ip = netz.ips[i];
      g->vorbereiten(netz.ips[(i + 1) % netz.ips.size()]);
      geraete.push_back(std::move(g));
    }
  }
  Instanz& operator[](std::size_t i) { return *geraete[i]; }
  // Starts every instance, waits until each answers, and logs in.
  void starten() {
    for (std::size_t i = 0; i < geraete.size(); ++i) geraete[i]->starten(geraete[(i + 1) % geraete.size()]->ip);
    for (auto& g : geraete) {
      ASSERT_TRUE(g->bereit()) << util::try_read_file(g->dir / "ausgabe.txt").value_or("");
      g->anmelden();
    }
  }
};

// The opening of every namespace test: skipped without root, and where the
// namespaces cannot be made; the namespaces and their instances go with the
// test, the instances first.
class Namensraumtest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  }
  // Two instances on a veth pair; false, with the test skipped, without them.
  [[nodiscard]] bool paar_aufbauen() {
    netz_.emplace();
    if (!netz_->gemacht) return ueberspringen("network namespaces cannot be made here (ip netns add failed)");
    paar_.emplace(*netz_);
    return true;
  }
  // `anzahl` instances on one bridge; false, with the test skipped, without them.
  [[nodiscard]] bool gruppe_aufbauen(int anzahl) {
    gruppennetz_.emplace(anzahl);
    if (!gruppennetz_->gemacht) return ueberspringen("network namespaces with a bridge cannot be made here");
    gruppe_.emplace(*gruppennetz_);
    return true;
  }
  Paar& paar() { return *paar_; }
  Gruppe& gruppe() { return *gruppe_; }

 private:
  static bool ueberspringen(const char* grund) {
    [&] { GTEST_SKIP() << grund; }();
    return false;
  }
  std::optional<Netz> netz_;
  std::optional<Gruppennetz> gruppennetz_;
  std::optional<Paar> paar_;
  std::optional<Gruppe> gruppe_;
};

// Both started, each allowed to reach the other, and signed in; false, with
// the failure and the program's output, when one does not answer.
inline bool beide_starten(Instanz& a, Instanz& b) {
  a.starten(b.ip);
  b.starten(a.ip);
  for (Instanz* i : {&a, &b})
    if (!i->bereit()) {
      ADD_FAILURE() << i->ip << " antwortet nicht:\n" << util::try_read_file(i->dir / "ausgabe.txt").value_or("");
      return false;
    }
  a.anmelden();
  b.anmelden();
  return true;
}

// `gast` joins the group of `gastgeber` with the code the host shows.
inline void koppeln(Instanz& gastgeber, Instanz& gast) {
  const auto code =
      util::loads(gastgeber.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  auto r = gast.anfrage("POST", "/api/verbund/beitreten",
                        util::Json{{"adresse", "https://" + gastgeber.ip + ":8443"}, {"code", code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
}

// One sync run of `i` against its partners, started as the devices page
// starts it; it must answer and report no failure.
inline void abgleichen(Instanz& i) {
  test::HttpAntwort x;
  try {
    x = i.anfrage("POST", "/verbund/abgleichen");
  } catch (const std::exception& e) {
    FAIL() << i.ip << " hat den Abgleich nicht beantwortet: " << e.what();
  }
  ASSERT_EQ(x.status, 303) << x.body;
  EXPECT_EQ(x.header("location").find("fehler="), std::string::npos) << x.header("location");
}

}  // namespace fendrel::test::verbund_ende
