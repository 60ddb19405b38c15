#pragma once
// Real mail servers for the tests, started on 127.0.0.1 high ports without
// systemd: Dovecot (on 127.0.0.1 and 127.0.0.2; IMAP over implicit TLS only, a passwd-file user, Maildir
// in a temporary folder) with a self-signed certificate made here. The
// certificate file is what a test points SSL_CERT_FILE at.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace fendrel::test {

// Writes a self-signed certificate for localhost and 127.0.0.1 (PEM) and
// its key.
void mail_zertifikat_schreiben(const std::filesystem::path& zertifikat, const std::filesystem::path& schluessel);

class TestDovecot {
 public:
  // Skips (GTEST_SKIP in the caller) when dovecot is absent: check `da()`.
  TestDovecot(std::string user = "tester", std::string passwort = "geheim");
  ~TestDovecot();
  TestDovecot(const TestDovecot&) = delete;
  TestDovecot& operator=(const TestDovecot&) = delete;

  static bool da();
  bool laeuft() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& passwort() const { return passwort_; }
  std::filesystem::path zertifikat() const { return dir_ / "cert.pem"; }
  // The server's log (for a failing test's message).
  std::string protokoll() const;

  // Delivers one raw message into the folder (created when missing).
  void zustellen(const std::string& roh, const std::string& ordner = "INBOX");
  // Writes one raw message straight into INBOX's Maildir (fast, for many).
  void ablegen(const std::string& roh);
  // Gives the folder a new UIDVALIDITY, as a server does after a rebuild.
  void uidvalidity_setzen(std::int64_t wert, const std::string& ordner = "INBOX");
  // "UID FETCH 1:* (FLAGS)" over the server's own IMAP port: one line per message.
  std::string flags(const std::string& ordner = "INBOX") const;

 private:
  std::string doveadm(const std::string& args) const;
  TempDir dir_;
  std::string user_, passwort_;
  int port_ = 0;
  pid_t pid_ = -1;
  int abgelegt_ = 0;
};

// The recording SMTP server (tests/support/smtp_aufnahme.cpp), in this
// process on a loopback port: STARTTLS required before login ("starttls") or
// TLS from the first byte ("ssl"); login (PLAIN or LOGIN) with the given user
// and password required before sending. Each message is kept as received,
// with a JSON record of its envelope, the login and whether TLS was on.
class TestSmtp {
 public:
  TestSmtp(std::string modus = "starttls", std::string user = "sender@example.org", std::string passwort = "smtp-geheim");
  ~TestSmtp();
  TestSmtp(const TestSmtp&) = delete;
  TestSmtp& operator=(const TestSmtp&) = delete;

  int port() const { return port_; }
  std::filesystem::path zertifikat() const { return dir_ / "cert.pem"; }
  // The received messages in order: raw bytes, and the JSON record of
  // envelope, login and TLS.
  std::vector<std::string> nachrichten() const;
  std::vector<std::string> umschlaege() const;

 private:
  struct Lauf;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Lauf> lauf_;
};

}  // namespace fendrel::test
