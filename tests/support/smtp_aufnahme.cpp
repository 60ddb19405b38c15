// The recording SMTP server of the tests. It speaks just enough ESMTP for a
// real client (libcurl) to hand over a message the way it would to a
// provider: EHLO, STARTTLS or TLS from the first byte, AUTH PLAIN or LOGIN,
// MAIL, RCPT, DATA with dot-unstuffing, RSET, NOOP, QUIT.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "fendrel/util/json.hpp"
#include "support/mailserver.hpp"

namespace fendrel::test {

namespace fs = std::filesystem;

namespace {

// A message larger than this ends the session; the package limit is 20 MB.
constexpr std::size_t HOECHSTENS = 64u << 20;

// Ignores blanks and line ends. A length that is no multiple of four, or a foreign character,
// gives an empty string.
std::string base64_lesen(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != ' ' && c != '\r' && c != '\n') t += c;
  if (t.size() % 4 != 0) return {};
  std::string out(t.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off:
  // "QUI=" reports 3 bytes and is cut to the 2 of "AB".
  std::size_t laenge = static_cast<std::size_t>(n);
  for (auto it = t.rbegin(); it != t.rend() && *it == '='; ++it) --laenge;
  out.resize(laenge);
  return out;
}

std::string gross(std::string s) {
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "MAIL FROM:<a@b> SIZE=12" -> "a@b"
std::string adresse(const std::string& zeile) {
  const auto a = zeile.find('<'), b = zeile.find('>', a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return zeile.substr(a + 1, b - a - 1);
}

// A client connection that starts in clear text and can switch to TLS. It does not own the socket:
// the session's thread closes it after this object is gone, so SSL_shutdown still has an open
// descriptor.
class Verbindung {
 public:
  explicit Verbindung(int fd) : fd_(fd) {}
  ~Verbindung() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Verbindung(const Verbindung&) = delete;
  Verbindung& operator=(const Verbindung&) = delete;

  // Blocks until the handshake is done. After a failure ssl_ stays set, so the caller has to end
  // the session.
  bool tls(SSL_CTX* ctx) {
    puffer_.clear();  // nothing read before the handshake may count after it
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool verschluesselt() const { return ssl_ != nullptr; }

  void senden(const std::string& text) {
    if (ssl_) {
      SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
      return;
    }
    // send may take only part of the text, so the rest is offered again. MSG_NOSIGNAL turns a
    // client that hung up into an error instead of a SIGPIPE, which would end the test process.
    // The caller is not told of a failure.
    for (std::size_t gesendet = 0; gesendet < text.size();) {
      const auto n = ::send(fd_, text.data() + gesendet, text.size() - gesendet, MSG_NOSIGNAL);
      if (n <= 0) return;
      gesendet += static_cast<std::size_t>(n);
    }
  }

  // One line without its CRLF; false at the end of the connection.
  bool zeile(std::string& out) {
    for (;;) {
      // One read may bring several lines or half of one, so the buffer is searched first and the
      // remainder kept: "NOOP\r\nQU" yields NOOP and leaves "QU" for the next call.
      if (const auto p = puffer_.find("\r\n"); p != std::string::npos) {
        out = puffer_.substr(0, p);
        puffer_.erase(0, p + 2);
        return true;
      }
      if (puffer_.size() > HOECHSTENS) return false;
      char stueck[16384];
      const int n = ssl_ ? SSL_read(ssl_, stueck, sizeof stueck)
                         : static_cast<int>(::recv(fd_, stueck, sizeof stueck, 0));
      if (n <= 0) return false;
      puffer_.append(stueck, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string puffer_;
};

}  // namespace

// State shared by the accept thread and one thread per session. The mutex guards offen, anzahl
// and, while connections are accepted, sitzungen. The settings, ctx and lauscher are set before
// the accept thread starts and only read while threads run.
struct TestSmtp::Lauf {
  std::string modus, user, passwort;
  fs::path eingang;
  SSL_CTX* ctx = nullptr;
  int lauscher = -1;
  std::atomic<bool> ende{false};
  std::mutex sperre;
  std::set<int> offen;
  std::vector<std::thread> sitzungen;
  int anzahl = 0;
  std::thread annahme;

  // The order matters: once the accept thread has ended, no session can be added. Listener and TLS
  // context go last because the threads use them.
  ~Lauf() {
    ende = true;
    if (annahme.joinable()) annahme.join();
    {
      // shutdown wakes sessions blocked in a read but leaves closing to their threads. The lock
      // has to be released before the joins, as each session takes it to remove its descriptor.
      std::lock_guard l(sperre);
      for (int fd : offen) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sitzungen) t.join();
    if (lauscher >= 0) ::close(lauscher);
    if (ctx) SSL_CTX_free(ctx);
  }

  void annehmen() {
    while (!ende) {
      pollfd p{lauscher, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits until ende is noticed.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(lauscher, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard l(sperre);
      offen.insert(fd);
      sitzungen.emplace_back([this, fd] {
        sitzung(fd);
        // Removing and closing under one lock keeps the destructor from shutting down a number
        // that was closed and already reused.
        std::lock_guard l2(sperre);
        offen.erase(fd);
        ::close(fd);
      });
    }
  }

  void ablegen(const std::string& inhalt, const std::string& von, const std::vector<std::string>& an,
               const std::string& login, bool tls) {
    std::lock_guard l(sperre);
    // Numbers run from 1 without gaps (1.eml with 1.json, then 2.eml), which dateien() relies on.
    const auto basis = eingang / std::to_string(++anzahl);
    std::ofstream(basis.string() + ".eml", std::ios::binary) << inhalt;
    util::Json u{{"from", von}, {"to", an}, {"tls", tls}};
    u["login"] = login.empty() ? util::Json(false) : util::Json(login);
    std::ofstream(basis.string() + ".json", std::ios::binary) << u.dump();
  }

  // Returns false only if the connection ends during the dialogue. A wrong password or unknown
  // mechanism also returns true; success shows in login being set.
  bool anmelden(Verbindung& v, const std::string& zeile, std::string& login) {
    std::string mechanismus = gross(zeile.substr(5)), vorab;
    // The optional first response is cut from the original line, because base64 is case-sensitive
    // and the upper-case copy would spoil it. In "AUTH PLAIN AGE=" the blank is at 5 of the copy,
    // so the response starts at 11.
    if (const auto p = mechanismus.find(' '); p != std::string::npos) {
      vorab = zeile.substr(5 + p + 1);
      mechanismus.resize(p);
    }
    auto frage = [&](const std::string& aufforderung, std::string& antwort) {
      v.senden("334 " + aufforderung + "\r\n");
      return v.zeile(antwort);
    };
    std::string name, wort;
    if (mechanismus == "PLAIN") {
      std::string daten = vorab;
      if (daten.empty() && !frage("", daten)) return false;
      const auto klar = base64_lesen(daten);
      // PLAIN carries three parts separated by zero bytes, and the first is ignored. For
      // \0tester\0geheim the separators are at 0 and 7, which gives tester and geheim. With fewer
      // than two separators name and password stay empty.
      const auto a = klar.find('\0'), b = a == std::string::npos ? a : klar.find('\0', a + 1);
      if (b != std::string::npos) {
        name = klar.substr(a + 1, b - a - 1);
        wort = klar.substr(b + 1);
      }
    } else if (mechanismus == "LOGIN") {
      // The name may come with the command; then only the password is asked for.
      std::string n = vorab, w;
      if (n.empty() && !frage("VXNlcm5hbWU6", n)) return false;
      if (!frage("UGFzc3dvcmQ6", w)) return false;
      name = base64_lesen(n);
      wort = base64_lesen(w);
    } else {
      v.senden("504 5.5.4 Unrecognized authentication type\r\n");
      return true;
    }
    if (name == user && wort == passwort) {
      login = name;
      v.senden("235 2.7.0 Authentication successful\r\n");
    } else {
      v.senden("535 5.7.8 Authentication credentials invalid\r\n");
    }
    return true;
  }

  void sitzung(int fd) {
    Verbindung v(fd);
    // In this mode the client opens with a TLS handshake, so a clear-text greeting first would
    // break it.
    if (modus == "ssl" && !v.tls(ctx)) return;
    v.senden("220 localhost ESMTP\r\n");
    std::string login, von, z;
    std::vector<std::string> an;
    bool hallo = false;
    while (v.zeile(z)) {
      const std::string befehl = gross(z.substr(0, z.find(' ')));
      if (befehl == "EHLO" || befehl == "HELO") {
        hallo = true;
        std::vector<std::string> zeilen{"localhost"};
        // STARTTLS is offered only while it can still be used, and AUTH only once the connection
        // is encrypted.
        if (modus == "starttls" && !v.verschluesselt()) zeilen.push_back("STARTTLS");
        if (v.verschluesselt()) zeilen.push_back("AUTH PLAIN LOGIN");
        zeilen.push_back("8BITMIME");
        std::string antwort;
        // Each line but the last has a hyphen after the code, which tells the client that more
        // follows: "250-localhost", then "250 8BITMIME" at the end.
        for (std::size_t i = 0; i < zeilen.size(); ++i)
          antwort += std::string("250") + (i + 1 < zeilen.size() ? "-" : " ") + zeilen[i] + "\r\n";
        v.senden(antwort);
      } else if (befehl == "STARTTLS") {
        if (modus != "starttls" || v.verschluesselt()) {
          v.senden("503 5.5.1 TLS already active\r\n");
          continue;
        }
        // The go-ahead has to leave in clear text, before the handshake starts.
        v.senden("220 2.0.0 Ready to start TLS\r\n");
        if (!v.tls(ctx)) return;
        // The client starts over after the handshake and has to send EHLO again before AUTH.
        login.clear();
        hallo = false;
      } else if (befehl == "AUTH") {
        if (!v.verschluesselt()) {
          v.senden("530 5.7.0 Must issue a STARTTLS command first\r\n");
        } else if (!hallo || !login.empty()) {
          v.senden("503 5.5.1 Bad sequence of commands\r\n");
        } else if (!anmelden(v, z, login)) {
          return;
        }
      } else if (befehl == "MAIL") {
        if (login.empty()) {
          v.senden("530 5.7.0 Authentication required\r\n");
          continue;
        }
        von = adresse(z);
        // A new MAIL drops recipients left from an unfinished message.
        an.clear();
        v.senden("250 2.1.0 OK\r\n");
      } else if (befehl == "RCPT") {
        if (login.empty() || von.empty()) {
          v.senden("503 5.5.1 Bad sequence of commands\r\n");
          continue;
        }
        an.push_back(adresse(z));
        v.senden("250 2.1.5 OK\r\n");
      } else if (befehl == "DATA") {
        // Recipients are accepted only after login and MAIL, so this one check covers the whole
        // sequence.
        if (an.empty()) {
          v.senden("503 5.5.1 Bad sequence of commands\r\n");
          continue;
        }
        v.senden("354 End data with <CR><LF>.<CR><LF>\r\n");
        std::string inhalt, zeile;
        for (;;) {
          // A connection lost in the middle of a message stores nothing.
          if (!v.zeile(zeile)) return;
          if (zeile == ".") break;
          // A client doubles a leading dot, so one is removed: "..abc" becomes ".abc". The lone
          // dot that ends the message is tested before this.
          inhalt += (zeile.rfind('.', 0) == 0 ? zeile.substr(1) : zeile) + "\r\n";
        }
        // The files are written before the 250 goes out, so a client that has its confirmation can
        // find them.
        ablegen(inhalt, von, an, login, v.verschluesselt());
        // Only the envelope is reset; the login stays valid for further messages.
        von.clear();
        an.clear();
        v.senden("250 2.0.0 OK\r\n");
      } else if (befehl == "RSET") {
        von.clear();
        an.clear();
        v.senden("250 2.0.0 OK\r\n");
      } else if (befehl == "NOOP") {
        v.senden("250 2.0.0 OK\r\n");
      } else if (befehl == "QUIT") {
        v.senden("221 2.0.0 Bye\r\n");
        return;
      } else {
        v.senden("502 5.5.2 Command not recognized\r\n");
      }
    }
  }
};

TestSmtp::TestSmtp(std::string modus, std::string user, std::string passwort) : lauf_(std::make_unique<Lauf>()) {
  const fs::path d = dir_.path();
  auto& l = *lauf_;
  l.modus = std::move(modus);
  l.user = std::move(user);
  l.passwort = std::move(passwort);
  l.eingang = d / "eingang";
  fs::create_directories(l.eingang);
  mail_zertifikat_schreiben(d / "cert.pem", d / "key.pem");
  l.ctx = SSL_CTX_new(TLS_server_method());
  // A throw from here on still destroys lauf_, which frees whatever was set up so far.
  if (!l.ctx || SSL_CTX_use_certificate_file(l.ctx, (d / "cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(l.ctx, (d / "key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("smtp server: certificate not usable");
  l.lauscher = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t laenge = sizeof a;
  if (l.lauscher < 0 || ::bind(l.lauscher, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.lauscher, 16) != 0 || ::getsockname(l.lauscher, reinterpret_cast<sockaddr*>(&a), &laenge) != 0)
    throw std::runtime_error("smtp server: no loopback port");
  port_ = ntohs(a.sin_port);
  // Comes last, because the thread uses the fields set above. The reference stays valid since
  // lauf_ keeps the object on the heap.
  l.annahme = std::thread([&l] { l.annehmen(); });
}

// Defined here because unique_ptr needs the complete Lauf to delete it. lauf_ is declared after
// dir_ and so goes first, which ends all sessions before the folder object is destroyed.
TestSmtp::~TestSmtp() = default;

namespace {
std::vector<std::string> dateien(const fs::path& d, const std::string& endung) {
  std::vector<std::string> out;
  // Counting up keeps the order of arrival, where sorting by name would put 10 before 2. The first
  // missing number ends the list.
  for (int i = 1;; ++i) {
    const auto p = d / (std::to_string(i) + endung);
    if (!fs::exists(p)) break;
    std::ifstream f(p, std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  return out;
}
}  // namespace

std::vector<std::string> TestSmtp::nachrichten() const { return dateien(dir_.path() / "eingang", ".eml"); }
std::vector<std::string> TestSmtp::umschlaege() const { return dateien(dir_.path() / "eingang", ".json"); }

}  // namespace fendrel::test
