// The verbs `passwort` (through a pseudo-terminal, as a person types) and
// `heimnetz`, and where the program listens before and after sharing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "cli/cli_hilfen.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/zugang.hpp"
#include "fendrel/util/fs.hpp"
#include "support/freier_port.hpp"
#include "support/http_client.hpp"
#include "support/zertifikat.hpp"

namespace fendrel::test::cli {
namespace {

// The program on a pseudo-terminal: reads until a prompt, answers it.
class AmTerminal {
 public:
  // Starts the program in a child process whose standard streams are the new terminal; the parent
  // keeps the other end in fd_. A real terminal is needed to test that typed passwords are not
  // echoed.
  explicit AmTerminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {programm()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // execv expects an array of pointers closed by a null pointer. They point into argv, which
      // stays alive until the program replaces this process.
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      ::execv(c[0], c.data());
      ::_exit(127);
    }
  }
  ~AmTerminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads until `text` appeared (or the program ended); the output so far.
  std::string bis(const std::string& text) {
    // Searches everything read since the start, so a text that has already appeared returns at
    // once. Within one session each prompt waited for must therefore be different.
    while (ausgabe_.find(text) == std::string::npos && lesen()) {
    }
    return ausgabe_;
  }
  void tippen(const std::string& zeile) {
    // A carriage return is what the Enter key sends; the terminal turns it into the end of the
    // line.
    const auto t = zeile + "\r";
    ASSERT_EQ(::write(fd_, t.data(), t.size()), static_cast<ssize_t>(t.size()));
  }
  // Reads to the end and returns the exit status.
  // Reads to the end and returns the exit status; a program still waiting
  // for input after a minute of silence is killed (-1).
  int ende() {
    // Reading on until the end also keeps the program from blocking on output that nobody takes.
    while (lesen()) {
    }
    int status = 0;
    pid_t fertig = 0;
    // 1200 rounds of 50 milliseconds give the program one more minute to exit after its output has
    // ended.
    for (int i = 0; i < 1200 && (fertig = ::waitpid(pid_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fertig == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      return -1;
    }
    // A program ended by a signal has no exit status of its own and also counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& ausgabe() const { return ausgabe_; }

 private:
  // Adds the next piece of output. Returns false after a minute of silence and when the terminal
  // is closed, which callers treat alike.
  bool lesen() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char b[1024];
    auto n = ::read(fd_, b, sizeof b);
    // On Linux, reading fails with an error instead of returning 0 once the program has closed its
    // side, so both count as the end.
    if (n <= 0) return false;
    ausgabe_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string ausgabe_;
};

TEST(CliPasswort, SetAtTheTerminalWithoutEchoThenOnlyWithTheCurrentOne) {
  Umgebung env;
  TempDir dir;
  const std::string PW = "Sonnenblume 42";
  struct Fall {
    std::vector<std::string> eingaben;
    int status;
    std::string satz;
  };
  // Without a password: new one twice.
  const std::vector<Fall> ohne = {
      {{"kurz", "kurz"}, 2, "Das Passwort braucht mindestens 8 Zeichen."},
      {{PW, PW + "!"}, 2, "Die beiden Eingaben sind nicht gleich."},
      {{"  " + PW + "  ", "  " + PW + "  "}, 0, " Alle Geräte wurden abgemeldet."},
  };
  // The refused pairs come first and must set nothing, otherwise the next run would ask for the
  // current password. Only the last pair succeeds.
  for (const auto& f : ohne) {
    AmTerminal t({"--data-dir", dir.path().string(), "passwort"});
    // Waiting for the prompt matters: text typed earlier could reach a terminal that still echoes.
    t.bis("Neues Passwort: ");
    t.tippen(f.eingaben[0]);
    t.bis("(Wiederholung): ");
    t.tippen(f.eingaben[1]);
    EXPECT_EQ(t.ende(), f.status) << t.ausgabe();
    EXPECT_NE(t.ausgabe().find(f.satz), std::string::npos) << t.ausgabe();
    EXPECT_EQ(t.ausgabe().find(f.eingaben[0]), std::string::npos) << "echoed: " << t.ausgabe();
  }
  EXPECT_TRUE(zugang::zustand(dir.path()).passwort_gesetzt);
  // A session opened under the first password, kept to see whether the change below ends it.
  auto keks = zugang::erzeuge_sitzung(dir.path(), "");

  // Changing or removing asks for the current password first.
  {
    AmTerminal t({"--data-dir", dir.path().string(), "passwort", "--entfernen"});
    t.bis("Bisheriges Passwort: ");
    t.tippen("geraten 123");
    EXPECT_EQ(t.ende(), 2);
    EXPECT_NE(t.ausgabe().find("Das bisherige Passwort stimmt nicht."), std::string::npos) << t.ausgabe();
    EXPECT_TRUE(zugang::zustand(dir.path()).passwort_gesetzt);
  }
  {
    AmTerminal t({"--data-dir", dir.path().string(), "passwort"});
    t.bis("Bisheriges Passwort: ");
    // Typed without the blanks used when it was set; that it is accepted shows they were trimmed.
    t.tippen(PW);
    t.bis("Neues Passwort: ");
    t.tippen("Mondblume 4711");
    t.bis("(Wiederholung): ");
    t.tippen("Mondblume 4711");
    EXPECT_EQ(t.ende(), 0) << t.ausgabe();
    EXPECT_FALSE(zugang::sitzung_gueltig(dir.path(), keks));  // every device is logged out
  }
  {
    // Only the changed password opens the way to removal now.
    AmTerminal t({"--data-dir", dir.path().string(), "passwort", "--entfernen"});
    t.bis("Bisheriges Passwort: ");
    t.tippen("Mondblume 4711");
    EXPECT_EQ(t.ende(), 0);
    EXPECT_NE(t.ausgabe().find("Passwortschutz aufgehoben."), std::string::npos) << t.ausgabe();
    EXPECT_FALSE(zugang::zustand(dir.path()).passwort_gesetzt);
  }
}

using test::freier_port;

// `fendrel web` on a port until it answers on 127.0.0.1; ended by SIGTERM.
class Web {
 public:
  // Starts the server and asks its health page until it answers with 200. If that never happens
  // bereit() stays false, so tests have to check it before they go on.
  Web(const fs::path& dir, int port, bool tls) {
    p_.emplace(prozess::starten({programm(), "--data-dir", dir.string(), "web", "--no-open", "--port",
                                 std::to_string(port)}));
    const auto url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/gesundheit";
    // Up to 600 attempts with a pause of 100 milliseconds after each failed one, about a minute in
    // all.
    for (int i = 0; i < 600 && !bereit_; ++i) {
      try {
        bereit_ = test::http({"GET", url, {}, "", "", true}).status == 200;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // A program that has already ended will not answer any more, so there is no point in waiting
      // out the minute.
      if (p_->abfragen()) break;
    }
  }
  ~Web() {
    if (!p_->abfragen()) {
      p_->beenden();
      // Waiting for the end frees the port, which the next server in the same test uses again.
      p_->warten(std::chrono::seconds(60));
    }
  }
  bool bereit() const { return bereit_; }

 private:
  // Optional because the process is only started in the constructor's body.
  std::optional<prozess::Prozess> p_;
  bool bereit_ = false;
};

TEST(CliHeimnetz, WithoutPasswordEndsWith3AndTheServerListensBeyondThisComputerOnlyAfterwards) {
  Umgebung env;
  TempDir dir;
  // Both servers in this test use the same port, so one address serves for the check before and
  // after sharing.
  const int port = freier_port();
  // The vendor's service is a closed port here: nothing leaves this computer.
  util::write_atomic(dir / "config.toml", "[connect]\ndienst = \"http://127.0.0.1:1\"\n");

  // Without a password the verb must stop before it changes anything: no sharing in the settings
  // and no certificate on disk.
  auto r = fendrel_cli({"--data-dir", dir.path().string(), "heimnetz"});
  EXPECT_EQ(r.returncode, 3) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Zuerst ein Passwort setzen:"), std::string::npos) << r.stdout_text;
  EXPECT_FALSE(config::load_settings(dir.path()).netz.freigabe());
  EXPECT_FALSE(fs::exists(dir / "fendrel-zertifikat.pem"));

  zugang::setze_passwort(dir.path(), "Sonnenblume 42");
  // 127.0.0.2 is this computer too, but not the loopback address the server binds without sharing.
  const auto fremd = "https://127.0.0.2:" + std::to_string(port) + "/api/protokoll";
  {
    Web web(dir.path(), port, false);
    ASSERT_TRUE(web.bereit());
    // The server has already answered on the loopback address, so a slow start cannot be the
    // reason for the exception.
    EXPECT_THROW(test::http({"GET", fremd, {"Host: localhost"}, "", "", true}), std::runtime_error);
  }

  r = fendrel_cli({"--data-dir", dir.path().string(), "heimnetz"});
  EXPECT_EQ(r.returncode, 0) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Zertifikat erzeugt, gültig bis "), std::string::npos) << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Freigabe eingeschaltet. Erreichbar unter:"), std::string::npos);
  EXPECT_NE(r.stdout_text.find("Neustart nötig, damit die Freigabe greift."), std::string::npos);
  EXPECT_TRUE(config::load_settings(dir.path()).netz.freigabe());
  EXPECT_TRUE(netz::lage(dir.path()).vorhanden);
  // The verb is not told the port of this test, so the expected addresses are worked out for 8000.
  for (const auto& a : netz::adressen_fuer_anzeige(8000, true, dir.path()))
    EXPECT_NE(r.stdout_text.find("  " + a), std::string::npos) << a;
  {
    Web web(dir.path(), port, true);
    ASSERT_TRUE(web.bereit());
    // Reached over TLS from beyond 127.0.0.1; the login gate holds.
    auto a = test::http({"GET", fremd, {"Host: localhost"}, "", "", true});
    // An answer of 401 proves two things at once: the connection came through, and nothing is
    // handed out without a login.
    EXPECT_EQ(a.status, 401);
  }

  r = fendrel_cli({"--data-dir", dir.path().string(), "heimnetz", "--aus"});
  EXPECT_EQ(r.returncode, 0);
  EXPECT_NE(r.stdout_text.find("Freigabe abgeschaltet. fendrel hört wieder nur auf 127.0.0.1."), std::string::npos);
  EXPECT_FALSE(config::load_settings(dir.path()).netz.freigabe());
}

TEST(CliHeimnetz, StartReplacesAnOldCertificateWithoutAuthority) {
  Umgebung env;
  TempDir dir;
  util::write_atomic(dir / "config.toml", "[connect]\ndienst = \"http://127.0.0.1:1\"\n");
  test::zertifikat_schreiben(dir.path());
  // Makes sure the old state really lacks the authority, otherwise the check after the start would
  // pass without any replacement.
  ASSERT_FALSE(netz::lage(dir.path()).stelle_vorhanden);
  // Sharing is off here, so the plain start alone has to bring about the replacement.
  Web web(dir.path(), freier_port(), false);
  ASSERT_TRUE(web.bereit());
  EXPECT_TRUE(netz::lage(dir.path()).stelle_vorhanden);
  const auto kette = util::read_file(dir / "fendrel-zertifikat.pem");
  // The second search begins one character behind the first hit, so it succeeds only if the file
  // holds at least two certificates. With none at all the sum wraps to 0 and the search fails as
  // well.
  EXPECT_EQ(kette.find("BEGIN CERTIFICATE", kette.find("BEGIN CERTIFICATE") + 1) != std::string::npos, true);
}

}  // namespace
}  // namespace fendrel::test::cli
