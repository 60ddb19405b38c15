/*
 * Runs a private Dovecot in a temporary folder and lets tests fill and inspect its mailbox. The
 * constructor writes certificate, user file and configuration, forks the server and returns once
 * its port accepts a connection; the destructor stops the process again. Delivery and UIDVALIDITY
 * changes go through doveadm with the same configuration file, ablegen writes into the Maildir
 * directly, and flags asks over IMAP with TLS. Without the two Dovecot programs the constructor
 * starts nothing, so da() has to be checked before the other calls.
 */
#include "support/mailserver.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/freier_port.hpp"

namespace fendrel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* DOVECOT = "/usr/sbin/dovecot";
constexpr const char* DOVEADM = "/usr/bin/doveadm";

void schreiben(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

bool erreichbar(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// Returns what the command writes to standard output; stderr is included only if the command
// redirects it. The exit status is dropped, so callers have to judge by the text.
std::string befehl_ausgabe(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Makes the text one shell word. A quote inside ends the quoted part, adds an escaped quote and
// opens a new one: a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void mail_zertifikat_schreiben(const fs::path& zertifikat, const fs::path& schluessel) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This name belongs to the certificate and is not freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject and the certificate's own key signs it, so a client can use the same
  // file as its CA file.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // X509_add_ext stores a copy, so the extension is still ours to free.
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(zertifikat.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(schluessel.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

bool TestDovecot::da() { return ::access(DOVECOT, X_OK) == 0 && ::access(DOVEADM, X_OK) == 0; }

TestDovecot::TestDovecot(std::string user, std::string passwort)
    : user_(std::move(user)), passwort_(std::move(passwort)) {
  // Nothing is written or started; pid_ stays -1 and laeuft() reports false.
  if (!da()) return;
  const fs::path d = dir_.path();
  // Run as root, Dovecot refuses mail as uid 0: the mail then belongs to nobody.
  const bool root = ::getuid() == 0;
  const unsigned uid = root ? 65534 : ::getuid();
  const unsigned gid = root ? 65534 : ::getgid();
  ::chmod(d.c_str(), 0755);
  for (const char* sub : {"mail", "home", "run", "state"}) fs::create_directories(d / sub);
  // Mail processes run with the uid and gid of the userdb entry below and need to write here.
  if (root) {
    ::chown((d / "mail").c_str(), uid, gid);
    ::chown((d / "home").c_str(), uid, gid);
  }
  mail_zertifikat_schreiben(d / "cert.pem", d / "key.pem");
  // The fields after the password stay empty because the static userdb supplies uid, gid and home.
  // A colon in the user name would shift the fields.
  schreiben(d / "users", user_ + ":{PLAIN}" + passwort_ + "::::\n");
  port_ = freier_port();
  std::ostringstream c;
  // Port 0 switches the unencrypted listener off, which leaves only the TLS port. The empty chroot
  // settings matter for a run without root, as chroot() needs that privilege.
  c << "base_dir = " << (d / "run").string() << "\n"
    << "state_dir = " << (d / "state").string() << "\n"
    << "log_path = " << (d / "dovecot.log").string() << "\n"
    << "protocols = imap\nlisten = 127.0.0.1, 127.0.0.2\n"
    << "ssl = required\n"
    << "ssl_cert = <" << (d / "cert.pem").string() << "\n"
    << "ssl_key = <" << (d / "key.pem").string() << "\n"
    << "disable_plaintext_auth = yes\nauth_mechanisms = plain login\n"
    << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << (d / "users").string()
    << "\n}\n"
    << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << (d / "home").string()
    << "\n}\n"
    << "mail_location = maildir:" << (d / "mail").string() << "\n"
    << "first_valid_uid = 1\n"
    << "service imap-login {\n  inet_listener imap {\n    port = 0\n  }\n  inet_listener imaps {\n    port = "
    << port_ << "\n    ssl = yes\n  }\n  chroot =\n}\n"
    << "service anvil {\n  chroot =\n}\n";
  schreiben(d / "dovecot.conf", c.str());
  pid_ = ::fork();
  // The child leads its own process group, so one signal to -pid_ also reaches the helpers that
  // stay in it. Running in the foreground (-F) keeps pid_ the server's own process. If exec fails,
  // _exit leaves without running the parent's exit handlers.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const std::string conf = (d / "dovecot.conf").string();
    const std::string out = (d / "dovecot.out").string();
    std::FILE* o = std::freopen(out.c_str(), "w", stdout);
    (void)o;
    ::dup2(::fileno(stdout), 2);
    ::execl(DOVECOT, DOVECOT, "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // At most 200 rounds of 25 ms, so about five seconds of sleeping.
  for (int i = 0; i < 200 && !erreichbar(port_); ++i) {
    int status = 0;
    // The child has already ended and is reaped here, so further waiting would be pointless.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("dovecot did not start: " + protokoll());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!erreichbar(port_)) throw std::runtime_error("dovecot did not open its port: " + protokoll());
}

TestDovecot::~TestDovecot() {
  // Needed for more than speed: with pid_ at -1, kill would signal every process the user may
  // reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // About five seconds for an orderly stop. After that the whole group is killed and the blocking
  // waitpid reaps the server.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string TestDovecot::protokoll() const {
  std::ifstream a(dir_.path() / "dovecot.out"), b(dir_.path() / "dovecot.log");
  std::stringstream s;
  s << a.rdbuf() << b.rdbuf();
  return s.str();
}

// Only builds the command. The arguments go in as they are, so callers quote each value
// themselves.
std::string TestDovecot::doveadm(const std::string& args) const {
  return std::string(DOVEADM) + " -c " + shell_quote((dir_.path() / "dovecot.conf").string()) + " " + args;
}

void TestDovecot::zustellen(const std::string& roh, const std::string& ordner) {
  // The message reaches doveadm by redirection from a file, so the shell never parses its bytes.
  // Each call overwrites the file.
  const fs::path datei = dir_.path() / "eingang.eml";
  schreiben(datei, roh);
  const std::string cmd = doveadm("save -u " + shell_quote(user_) + " -m " + shell_quote(ordner)) + " < " +
                          shell_quote(datei.string()) + " 2>&1";
  // The output of the create is ignored, because a folder that already exists is reported as an
  // error but is fine here.
  if (ordner != "INBOX")
    befehl_ausgabe(doveadm("mailbox create -u " + shell_quote(user_) + " " + shell_quote(ordner)) + " 2>&1");
  auto out = befehl_ausgabe(cmd);
  if (!out.empty()) throw std::runtime_error("doveadm save: " + out);
}

void TestDovecot::ablegen(const std::string& roh) {
  const fs::path neu = dir_.path() / "mail" / "new";
  fs::create_directories(neu);
  // The counter keeps names unique within this server: the first is 1700000000.M1P1.fendrel, the
  // second 1700000000.M2P1.fendrel.
  const fs::path datei = neu / ("1700000000.M" + std::to_string(++abgelegt_) + "P1.fendrel");
  schreiben(datei, roh);
  if (::getuid() == 0) {
    ::chown(neu.c_str(), 65534, 65534);
    ::chown(datei.c_str(), 65534, 65534);
  }
}

void TestDovecot::uidvalidity_setzen(std::int64_t wert, const std::string& ordner) {
  auto out = befehl_ausgabe(doveadm("mailbox update -u " + shell_quote(user_) +
                                    " --uid-validity " + std::to_string(wert) + " " + shell_quote(ordner)) +
                            " 2>&1");
  if (!out.empty()) throw std::runtime_error("doveadm mailbox update: " + out);
}

std::string TestDovecot::flags(const std::string& ordner) const {
  // EXAMINE opens the folder read-only, so asking does not change the flags. All four commands are
  // sent in one go.
  const std::string eingabe = "a LOGIN \"" + user_ + "\" \"" + passwort_ + "\"\r\nb EXAMINE \"" + ordner +
                              "\"\r\nc UID FETCH 1:* (FLAGS)\r\nd LOGOUT\r\n";
  const fs::path datei = dir_.path() / "flags.txt";
  schreiben(datei, eingabe);
  // With -quiet, s_client keeps reading after its input ends, until the server closes the
  // connection following LOGOUT.
  auto out = befehl_ausgabe("openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port_) + " -CAfile " +
                            shell_quote(zertifikat().string()) + " < " + shell_quote(datei.string()) +
                            " 2>/dev/null");
  std::string zeilen;
  std::istringstream s(out);
  // Drops greeting and tagged replies. The kept lines still end in a carriage return, since
  // getline splits at the newline only; an empty folder gives an empty string.
  for (std::string z; std::getline(s, z);)
    if (z.find(" FETCH ") != std::string::npos) zeilen += z + "\n";
  return zeilen;
}


}  // namespace fendrel::test
