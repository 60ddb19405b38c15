// Two instances of the real program, each with its own data folder, in two
// network namespaces joined by a veth pair: they find each other, pair with
// the code one shows, and the second pulls the first's documents. The
// namespaces are made here and removed on every way out; the test skips
// where they cannot be made (not root, no `ip`).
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
#include <thread>

#include "fendrel/core/models.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/federation/finanzverbund.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/util/http.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* PASSWORT = "ein-langes-passwort";
constexpr const char* HAUPTPASSWORT = "test-hauptpasswort";

int ausfuehren(const std::vector<std::string>& argv) {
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
                                     "HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(),
                                     exe, "web", "--port", "8443", "--no-open"};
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

  ~Instanz() {
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
      std::cerr << "--- " << ip << ":\n" << util::try_read_file(dir / "ausgabe.txt").value_or("") << "\n";
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string beleg_ablegen(const fs::path& dir, const std::string& name, const std::string& inhalt) {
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

TEST(VerbundEndeZuEnde, TwoInstancesFindPairAndPullAcrossNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Netz netz;
  if (!netz.gemacht) GTEST_SKIP() << "network namespaces cannot be made here (ip netns add failed)";
  Instanz erster, zweiter;
  erster.ns = netz.a;
  erster.ip = "10.62.0.1";
  zweiter.ns = netz.b;
  zweiter.ip = "10.62.0.2";
  erster.vorbereiten(zweiter.ip);
  zweiter.vorbereiten(erster.ip);
  const auto sha = beleg_ablegen(erster.dir.path(), "rechnung.pdf", "%PDF-1.4\n% verbund\n%%EOF\n");
  erster.starten(zweiter.ip);
  zweiter.starten(erster.ip);
  ASSERT_TRUE(erster.bereit()) << util::try_read_file(erster.dir / "ausgabe.txt").value_or("");
  ASSERT_TRUE(zweiter.bereit()) << util::try_read_file(zweiter.dir / "ausgabe.txt").value_or("");
  erster.anmelden();
  zweiter.anmelden();
  const auto erster_id = verbund::selbst(erster.dir.path()).kennung;

  // The second finds the first by discovery.
  bool gefunden = false;
  for (int i = 0; i < 100 && !gefunden; ++i) {
    auto r = util::loads(zweiter.anfrage("GET", "/api/verbund/finden").body);
    for (const auto& f : r["funde"])
      if (f["kennung"] == erster_id && f["verbindbar"] == true) gefunden = true;
    if (!gefunden) std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(gefunden) << "no find of the first instance";

  // A wrong code three times uses the shown code up.
  auto code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  const std::string falsch = code == "000000" ? "111111" : "000000";
  for (int i = 0; i < 3; ++i) {
    auto r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", falsch}}.dump());
    EXPECT_EQ(r.status, 422) << r.body;
  }
  auto r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", code}}.dump());
  EXPECT_EQ(r.status, 422) << "the code is gone after its third use: " << r.body;

  code = util::loads(erster.anfrage("POST", "/api/verbund/code").body)["code"]["ziffern"].get<std::string>();
  r = zweiter.anfrage("POST", "/api/verbund/verbinden", util::Json{{"kennung", erster_id}, {"code", code}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(util::loads(r.body)["meldung"].get<std::string>().find("Verbunden mit"), std::string::npos);

  r = zweiter.anfrage("POST", "/verbund/abgleichen");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_NE(r.header("location").find("meldung=1%20Belege"), std::string::npos) << r.header("location");
  {
    auto conn = db::connect(config::load_settings(zweiter.dir.path()).db_path());
    EXPECT_TRUE(db::get_by_hash(conn, sha));
  }

  // A decision made on both devices: the newer one wins on both, the older
  // stands in the report of the device that lost it and comes back from there.
  auto a = db::connect(config::load_settings(erster.dir.path()).db_path());
  auto b = db::connect(config::load_settings(zweiter.dir.path()).db_path());
  auto status = [&](db::Connection& c) {
    return c.scalar("SELECT workflow_status FROM documents WHERE sha256 = ?", {sha}).as_text();
  };
  auto setzen = [&](db::Connection& c, const fs::path& dd, models::WorkflowStatus st) {
    verbund::stemple(c, dd);
    const auto id = (*db::get_by_hash(c, sha))["id"].as_int();
    db::in_transaktion(c, [&] { db::set_workflow_status(c, {id}, st); });
  };
  auto abgleichen = [&](Instanz& i) {
    test::HttpAntwort x;
    try {
      x = i.anfrage("POST", "/verbund/abgleichen");
    } catch (const std::exception& e) {
      FAIL() << i.ip << " hat den Abgleich nicht beantwortet: " << e.what();
    }
    ASSERT_EQ(x.status, 303) << x.body;
    EXPECT_EQ(x.header("location").find("fehler="), std::string::npos) << x.header("location");
  };
  setzen(b, zweiter.dir.path(), models::WorkflowStatus::SUBMITTED);
  std::this_thread::sleep_for(5ms);  // two decisions, one clearly later
  setzen(a, erster.dir.path(), models::WorkflowStatus::DONE);
  abgleichen(zweiter);
  abgleichen(erster);
  EXPECT_EQ(status(a), "DONE");
  EXPECT_EQ(status(b), "DONE");
  auto bericht = util::loads(zweiter.anfrage("GET", "/api/verbund/bericht").body);
  ASSERT_EQ(bericht["zeilen"].size(), 1u) << bericht.dump();
  EXPECT_EQ(bericht["zeilen"][0]["alt"], "SUBMITTED");
  EXPECT_TRUE(util::loads(erster.anfrage("GET", "/api/verbund/bericht").body)["zeilen"].empty());
  auto zurueck = zweiter.anfrage("POST", "/api/verbund/zurueckholen",
                                 util::Json{{"id", std::to_string(bericht["zeilen"][0]["id"].get<std::int64_t>())}}.dump());
  ASSERT_EQ(zurueck.status, 200) << zurueck.body;
  EXPECT_EQ(util::loads(zurueck.body)["meldung"], "„Bearbeitung“ zurückgeholt: steht wieder auf „Eingereicht“.");
  abgleichen(erster);
  abgleichen(zweiter);
  EXPECT_EQ(status(a), "SUBMITTED");
  EXPECT_EQ(status(b), "SUBMITTED");

  // A bank account opened on one device arrives whole on the other, through
  // the bank stock's own receiving checks.
  db::KontoDaten konto;
  konto.iban = "DE89370400440532013000";
  konto.bank = "Bank";
  konto.bezeichnung = "Giro";
  verbund::stemple(a, erster.dir.path());
  finanzverbund::konto_schreiben(a, konto);
  abgleichen(zweiter);
  EXPECT_EQ(b.scalar("SELECT bezeichnung FROM konten WHERE iban = ?", {konto.iban}).as_text(), "Giro");
  EXPECT_EQ(finanzverbund::kopf(b, "bankkonto", konto.iban), finanzverbund::kopf(a, "bankkonto", konto.iban));

  // A third device that never paired gets nothing: no secret is refused,
  // and a connection pinned to any other authority fails the handshake.
  test::TempDir dritter;
  netz::erzeuge(dritter.path());
  const auto fremde_stelle = util::read_file(dritter / "fendrel-stelle.pem");
  auto ohne = in_netz(netz.b, [&] {
    util::http::Anfrage a;
    a.url = erster.url("/verbund/pruefsummen");
    a.ohne_zertifikatspruefung = true;
    return util::http::senden(a).status;
  });
  EXPECT_EQ(ohne, 403);
  const auto grund = in_netz(netz.b, [&] {
    util::http::Anfrage a;
    a.url = erster.url("/verbund/pruefsummen");
    a.gepinnte_stelle = util::http::Anfrage::Stellenpruefung{fremde_stelle, false, nullptr};
    try {
      util::http::senden(a);
      return std::string("beantwortet");
    } catch (const util::http::HttpFehler& e) {
      return std::string(e.grund() == util::http::HttpFehler::Grund::zertifikat ? "zertifikat" : e.what());
    }
  });
  EXPECT_EQ(grund, "zertifikat");
}

}  // namespace
}  // namespace fendrel
