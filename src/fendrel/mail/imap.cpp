/*
 * Reads mail from an IMAP server over TLS without marking it as seen. The constructor connects,
 * checks the certificate, waits for the greeting and logs in; later calls send one command at a
 * time through `befehl` and collect its answers. Bytes flow from the TLS socket into the buffer of
 * `Antwortleser`, which cuts them into answers, and small parsers pull UIDs and messages out of
 * those. Socket, TLS session, read buffer, command counter and open folder live together in one
 * `Verbindung` without a lock, so a client serves one thread at a time. `Abbruch` and `Verweigert`
 * stay internal; the public methods turn them into `MailError` or, at logout, a log line.
 */
#include "fendrel/mail/imap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/mail/imap_antwort.hpp"
#include "fendrel/mail/mime.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::mail {

namespace {

auto log() { return logging_setup::get_logger("mail.imap"); }

// A failure below the protocol, with where it came from.
struct Abbruch {
  // Decides which sentence `login_satz` picks. The struct does not derive from std::exception, so
  // a general handler for that type misses it and each caller needs its own catch.
  Fehlerquelle quelle;
  std::string text;
};

// A tagged NO or BAD answer.
struct Verweigert {
  // The server's words without the tag, for instance "NO [AUTHENTICATIONFAILED] ...". A greeting
  // other than OK is reported this way too.
  std::string text;
};

// Empties OpenSSL's per-thread error queue and joins the entries, oldest first. Draining it whole
// keeps old entries from turning up in the text of a later failure. An empty queue gives an empty
// string.
std::string openssl_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

bool enthaelt_ci(const std::string& heuhaufen, std::string_view nadel) {
  return util::lower(heuhaufen).find(util::lower(nadel)) != std::string::npos;
}

// True for printable ASCII without a quote or backslash, which can stand between quotes without
// escaping. A CR or LF there would end the command line early. An empty string passes and is sent
// as "".
bool sicher_als_quoted(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// A server that drops the connection while we write must not end the
// program by SIGPIPE: the signal is held for this thread during the write
// and a pending one that the write raised is taken away again.
class OhneSigpipe {
 public:
  OhneSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t anhaengig;
    sigpending(&anhaengig);
    // A SIGPIPE pending before the write belongs to someone else, so the destructor must leave it
    // in place.
    schon_da_ = sigismember(&anhaengig, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &alt_);
  }
  ~OhneSigpipe() {
    // Order matters: the signal is taken while still blocked, and only then is the old mask
    // restored. The other way round it would be delivered on unblocking and could end the program.
    if (!schon_da_) {
      sigset_t anhaengig;
      sigpending(&anhaengig);
      if (sigismember(&anhaengig, SIGPIPE) == 1) {
        // A zero timeout makes sigtimedwait collect the signal or return at once, so the
        // destructor never waits.
        timespec sofort{0, 0};
        sigtimedwait(&pipe_, nullptr, &sofort);
      }
    }
    pthread_sigmask(SIG_SETMASK, &alt_, nullptr);
  }
  OhneSigpipe(const OhneSigpipe&) = delete;
  OhneSigpipe& operator=(const OhneSigpipe&) = delete;

 private:
  sigset_t pipe_{}, alt_{};
  bool schon_da_ = false;
};

// IMAP prescribes these English names, so they are neither translated nor taken from the locale.
const char* MONATE[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "YYYY-MM-DD" as IMAP's date ("7-Mar-2026"); empty when malformed.
std::string imap_datum(const std::string& iso) {
  // sscanf stops after the third number, so a time behind the date does no harm:
  // "2026-03-07T10:00" gives "7-Mar-2026". The day is checked against 1 to 31, not against the
  // length of the month.
  int j = 0, m = 0, t = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%d", &j, &m, &t) != 3 || m < 1 || m > 12 || t < 1 || t > 31) return {};
  return std::to_string(t) + "-" + MONATE[m - 1] + "-" + std::to_string(j);
}

}  // namespace

// Finds the key followed by a space, ignoring the case of the text, and reads the digits behind
// it; the key itself must be given in upper case. In "(UIDVALIDITY 17 UIDNEXT 42)" the key UIDNEXT
// gives 42, and UID alone matches neither word because no space follows it. A missing key or
// number gives 0, so 0 also means "not told".
std::int64_t zahl_nach(const std::string& text, std::string_view schluessel) {
  auto pos = util::upper(text).find(std::string(schluessel) + " ");
  if (pos == std::string::npos) return 0;
  pos += schluessel.size() + 1;
  std::int64_t n = 0;
  int ziffern = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Eighteen digits always fit into 64 signed bits; a longer number counts as not told instead
    // of overflowing.
    if (++ziffern > 18) return 0;
    n = n * 10 + (text[pos] - '0');
    ++pos;
  }
  return ziffern > 0 ? n : 0;
}

// Returns the next line without its CRLF and leaves what follows in the buffer for the next call.
// The source must append bytes or throw, otherwise this loop would not end.
std::string Antwortleser::zeile() {
  std::size_t pos;
  std::size_t ab = 0;
  while ((pos = puffer_.find("\r\n", ab)) == std::string::npos) {
    // A line past the limit is refused as soon as the buffer shows it.
    if (puffer_.size() > grenze_) throw AntwortZuGross("Zeile über der Grenze");
    // The search resumes at the last byte already seen, because a CR may end one read and its LF
    // begin the next. With "* OK\r" buffered, five bytes, it goes on at index 4.
    ab = puffer_.empty() ? 0 : puffer_.size() - 1;
    quelle_(puffer_);
  }
  if (pos > grenze_) throw AntwortZuGross("Zeile über der Grenze");
  std::string z = puffer_.substr(0, pos);
  puffer_.erase(0, pos + 2);
  return z;
}

// Takes exactly n bytes, whatever they contain, so line ends inside a message do not matter. The
// source may deliver more than asked; the surplus stays buffered as the start of the next line.
std::string Antwortleser::bytes(std::size_t n) {
  if (n > grenze_) throw AntwortZuGross("Literal über der Grenze");
  while (puffer_.size() < n) quelle_(puffer_);
  std::string b = puffer_.substr(0, n);
  puffer_.erase(0, n);
  return b;
}

// Joins the lines of one answer and moves its literals aside. "* 1 FETCH (UID 7 BODY[] {5}", five
// bytes and ")" become the text "* 1 FETCH (UID 7 BODY[] \x01)" and one literal of five bytes. As
// message content never enters the text, words in a mail cannot be taken for protocol by the
// parsers below.
Antwort Antwortleser::antwort() {
  Antwort a;
  std::size_t summe = 0;  // of the answer's lines and literals
  for (;;) {
    std::string z = zeile();
    summe += z.size() + 2;
    if (summe > grenze_) throw AntwortZuGross("Antwort über der Grenze");
    // A line ending in {n} announces n bytes of literal that follow.
    std::size_t n = 0;
    bool literal = false;
    if (!z.empty() && z.back() == '}') {
      auto auf = z.rfind('{');
      if (auf != std::string::npos) {
        std::string zahl = z.substr(auf + 1, z.size() - auf - 2);
        // The form {5+} is read like {5}.
        if (!zahl.empty() && zahl.back() == '+') zahl.pop_back();
        if (!zahl.empty() && zahl.find_first_not_of("0123456789") == std::string::npos) {
          // An announced size past the limit (of any number of digits) is
          // refused before a byte of it is read.
          const auto erste = zahl.find_first_not_of('0');
          // Leading zeros are not counted, so {0005} is 5 and {000} is an empty literal. With at
          // most 18 digits left, stoull cannot run out of range.
          if (erste != std::string::npos && zahl.size() - erste > 18) throw AntwortZuGross("Literal über der Grenze");
          n = erste == std::string::npos ? 0 : std::stoull(zahl.substr(erste));
          // Compares with what the earlier lines and literals have left of the limit. Subtracting,
          // instead of adding n to the sum, avoids an unsigned overflow, and std::min keeps the
          // difference from wrapping below zero.
          if (n > grenze_ - std::min(grenze_, summe)) throw AntwortZuGross("Literal über der Grenze");
          literal = true;
          z.erase(auf);
        }
      }
    }
    a.text += z;
    if (!literal) return a;
    a.literale.push_back(bytes(n));
    summe += n;
    a.text += "\x01";  // where the literal stood
  }
}

// Gathers the numbers of the SEARCH answers in the server's order, without sorting. The prefix
// with its trailing space is nine characters, so a bare "* SEARCH", which means no hits, is passed
// over. Words that are not pure digits are dropped, as are those of 19 digits or more, which might
// not fit.
std::vector<std::int64_t> gesuchte_uids(const std::vector<Antwort>& antworten) {
  std::vector<std::int64_t> uids;
  for (const auto& a : antworten) {
    if (util::upper(a.text.substr(0, 9)) != "* SEARCH ") continue;
    for (const auto& w : util::split_whitespace(a.text.substr(9)))
      if (w.find_first_not_of("0123456789") == std::string::npos && w.size() < 19) uids.push_back(std::stoll(w));
  }
  return uids;
}

// Pairs each FETCH answer's UID with its first literal. The literals are moved out, so the answers
// passed in are used up afterwards. Answers without a literal, such as mere flag changes, are
// skipped; a missing UID gives 0, which callers have to sort out.
std::vector<std::pair<std::int64_t, std::string>> abgerufene(std::vector<Antwort>& antworten) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (auto& a : antworten) {
    if (a.literale.empty() || util::upper(a.text).find(" FETCH ") == std::string::npos) continue;
    out.emplace_back(zahl_nach(a.text, "UID"), std::move(a.literale.front()));
  }
  return out;
}

// Owns the socket and the TLS objects for the life of one client. `ssl` doubles as the sign of a
// live session: once it is null, `senden` refuses and `close` has nothing to do.
struct ImapTlsClient::Verbindung {
  std::string host;
  std::int64_t port = 0;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  // Number of the last command; it is raised before use, so the first tag is "a1".
  int naechstes = 0;
  std::string gewaehlt;  // the folder opened by EXAMINE
  // Stays 0 when the server named none for the open folder.
  std::int64_t gewaehlt_uidvalidity = 0;

  ~Verbindung() {
    // SSL_set_fd does not hand the descriptor over to OpenSSL, so it is closed separately, after
    // the session that uses it.
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  void verbinden(int timeout_s) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    const auto port_text = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &liste); rc != 0)
      throw Abbruch{Fehlerquelle::netz, ::gai_strerror(rc)};
    std::string letzter = "keine Adresse";
    // Tries the resolved addresses, IPv6 and IPv4 alike, in the order given and keeps the first
    // that accepts. The timeout applies to each one, so two silent addresses at 30 seconds can
    // take about 60. If none answers, the reason of the last failure is reported.
    for (auto* a = liste; a; a = a->ai_next) {
      int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (s < 0) continue;
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
      int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{s, POLLOUT, 0};
        rc = ::poll(&p, 1, timeout_s * 1000);
        if (rc == 0) {
          letzter = "Zeitüberschreitung";
          ::close(s);
          continue;
        }
        // Writability alone does not mean success: a refused connection wakes poll as well, and
        // the outcome is in SO_ERROR. It is copied to errno so that the shared error branch below
        // can name it.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc != 0) {
        letzter = std::strerror(errno);
        ::close(s);
        continue;
      }
      ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
      // Back in blocking mode, these limits bound each single read or write, not a whole command.
      timeval tv{timeout_s, 0};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      fd = s;
      break;
    }
    ::freeaddrinfo(liste);
    if (fd < 0) throw Abbruch{Fehlerquelle::netz, letzter};

    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) throw Abbruch{Fehlerquelle::tls, openssl_text()};
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // With this mode the handshake itself fails on a certificate that does not verify, so no login
    // is sent to such a server.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The platform's trust store; SSL_CERT_FILE / SSL_CERT_DIR replace it.
    SSL_CTX_set_default_verify_paths(ctx);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    in6_addr a6{};
    in_addr a4{};
    // An address is matched against the IP entries of the certificate and sent without SNI, which
    // carries host names only. A name is both announced and checked. This has to be set before
    // SSL_connect; without it a valid certificate for any other host would pass.
    const bool ip = ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    int verbunden;
    {
      OhneSigpipe halten;
      verbunden = SSL_connect(ssl);
    }
    if (verbunden != 1) {
      std::string text;
      if (long v = SSL_get_verify_result(ssl); v != X509_V_OK)
        text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(v);
      // Fetched even when the certificate text is already known, because this also empties the
      // error queue.
      auto rest = openssl_text();
      if (text.empty()) text = rest.empty() ? "TLS-Handshake abgebrochen" : rest;
      throw Abbruch{Fehlerquelle::tls, text};
    }
  }

  // Ends the connection at once, without a word to the server: after an
  // answer past the limit nothing more of it is read.
  void trennen() {
    // Clearing both handles keeps the destructor from releasing them twice and makes the next
    // `senden` fail. The context stays until the destructor runs.
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void senden(std::string_view daten) {
    if (!ssl) throw Abbruch{Fehlerquelle::netz, "Verbindung beendet"};
    OhneSigpipe halten;
    // Goes on after a partial write with the bytes still unsent.
    while (!daten.empty()) {
      int n = SSL_write(ssl, daten.data(), static_cast<int>(daten.size()));
      if (n <= 0) throw Abbruch{Fehlerquelle::netz, "Verbindung beim Senden abgebrochen"};
      daten.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void nachfuellen(std::string& puffer) {
    char buf[16384];
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      const bool zeit = errno == EAGAIN || errno == EWOULDBLOCK;
      throw Abbruch{Fehlerquelle::netz, zeit ? "Zeitüberschreitung" : "Verbindung vom Server beendet"};
    }
    puffer.append(buf, static_cast<std::size_t>(n));
  }

  // The callback holds `this`, so a `Verbindung` must stay at its address; the client therefore
  // keeps it behind a pointer.
  Antwortleser leser{[this](std::string& puffer) { nachfuellen(puffer); }};
  Antwort antwort() {
    try {
      return leser.antwort();
    } catch (const AntwortZuGross&) {
      // The rest of the oversized answer is still on its way, so the stream has no usable position
      // any more and the connection cannot serve another command.
      trennen();
      throw Abbruch{Fehlerquelle::server,
                    i18n::formatieren(i18n::gettext("Der Server %(host)s sendet mehr als %(mb)s MB am Stück; "
                                                    "fendrel hat die Verbindung beendet."),
                                      {{"host", host}, {"mb", leser.grenze() / (1024 * 1024)}})};
    }
  }

  // Sends one command made of parts (text as it is, or a literal) and
  // collects the untagged answers until the tagged one; NO/BAD throws.
  struct Teil {
    std::string text;
    bool literal = false;
  };
  // Text parts pile up in one line until a literal comes; its size is sent first and its bytes
  // follow once the server answers "+". Logging in as ann with the password "grün", five bytes in
  // UTF-8, sends `a1 LOGIN "ann" {5}`, waits, then sends the five bytes and CRLF. The list must
  // not be empty, since its first part is examined below.
  std::vector<Antwort> befehl(const std::vector<Teil>& teile) {
    const std::string tag = "a" + std::to_string(++naechstes);
    std::string zeile_text = tag + " ";
    std::vector<Antwort> unmarkiert;
    for (const auto& t : teile) {
      if (!t.literal) {
        zeile_text += t.text;
        continue;
      }
      zeile_text += "{" + std::to_string(t.text.size()) + "}\r\n";
      senden(zeile_text);
      zeile_text.clear();
      for (;;) {
        auto a = antwort();
        if (a.text.rfind("+", 0) == 0) break;
        // A tagged answer instead of "+" ends the command: the server does not want the literal,
        // and sending it anyway would make its bytes look like a new command.
        if (a.text.rfind(tag + " ", 0) == 0) throw Verweigert{a.text.substr(tag.size() + 1)};
        unmarkiert.push_back(std::move(a));
      }
      // The literal opens the next piece, so parts that follow it continue the same command.
      zeile_text = t.text;
    }
    senden(zeile_text + "\r\n");
    for (;;) {
      auto a = antwort();
      if (a.text.rfind(tag + " ", 0) == 0) {
        std::string rest = a.text.substr(tag.size() + 1);
        if (util::upper(rest.substr(0, 3)) != "OK " && util::upper(rest) != "OK") throw Verweigert{rest};
        return unmarkiert;
      }
      // An unasked BYE means the server is hanging up and no tagged answer can be expected. After
      // LOGOUT it is the normal farewell and the tagged OK still follows.
      if (util::upper(a.text.substr(0, 5)) == "* BYE" && teile.front().text != "LOGOUT")
        throw Abbruch{Fehlerquelle::netz, a.text.substr(2)};
      unmarkiert.push_back(std::move(a));
    }
  }
  std::vector<Antwort> befehl(const std::string& text) { return befehl(std::vector<Teil>{{text, false}}); }

  // Quotes what can be quoted unescaped and leaves the rest, such as umlauts or quotes in a
  // password, to a literal, which is counted in bytes and may hold them.
  static Teil astring(const std::string& s) {
    if (sicher_als_quoted(s)) return {"\"" + s + "\"", false};
    return {s, true};
  }

  // EXAMINE opens the folder read-only. If the server refuses, `befehl` throws before the fields
  // change.
  void oeffnen(const std::string& folder) {
    auto antworten = befehl(std::vector<Teil>{{"EXAMINE ", false}, astring(ordnername_kodieren(folder))});
    gewaehlt = folder;
    // Reset first, so that the value of the folder opened before cannot pass for this one's.
    gewaehlt_uidvalidity = 0;
    for (const auto& a : antworten)
      if (auto v = zahl_nach(a.text, "[UIDVALIDITY"); v) gewaehlt_uidvalidity = v;
  }

  std::vector<std::int64_t> suche(const std::string& kriterien) { return gesuchte_uids(befehl("UID SEARCH " + kriterien)); }

  // UID and raw bytes of each message of the set, in the server's order.
  std::vector<std::pair<std::int64_t, std::string>> hole(const std::string& uid_menge) {
    // PEEK fetches the whole message without setting the \Seen flag.
    auto antworten = befehl("UID FETCH " + uid_menge + " (UID BODY.PEEK[])");
    return abgerufene(antworten);
  }
};

// Turns a failure into one sentence for the user; the order of the tests decides. Microsoft hosts
// come first, whatever the cause, then certificate, network and login trouble, and last a general
// sentence. The server's text is cut to 200 characters so that a long answer cannot swamp the
// message.
std::string login_satz(const std::string& host, std::int64_t port, Fehlerquelle quelle, const std::string& roh) {
  const std::string text = util::truncate_cp(roh, 200);
  const std::string h = util::lower(host);
  for (const char* ms : {"outlook.", "office365.", "hotmail.", "live."})
    if (h.find(ms) != std::string::npos)
      return i18n::formatieren(
          i18n::gettext("Microsoft 365 und Outlook.com erlauben IMAP nur mit Microsoft-Anmeldung (OAuth), nicht mit "
                        "Passwort oder App-Passwort. fendrel unterstützt die Microsoft-Anmeldung noch nicht, solche "
                        "Konten lassen sich daher nicht direkt abrufen. Serverantwort: %(text)s"),
          {{"text", text}});
  if (quelle == Fehlerquelle::tls || enthaelt_ci(text, "CERTIFICATE"))
    return i18n::formatieren(i18n::gettext("Die sichere Verbindung zu %(host)s ließ sich nicht prüfen "
                                           "(TLS-Zertifikat). Stimmen Servername und Port 993? Serverantwort: %(text)s"),
                             {{"host", host}, {"text", text}});
  if (quelle == Fehlerquelle::netz)
    return i18n::formatieren(i18n::gettext("%(host)s:%(port)s ist nicht erreichbar. Servername, Port und "
                                           "Internetverbindung prüfen. Serverantwort: %(text)s"),
                             {{"host", host}, {"port", std::to_string(port)}, {"text", text}});
  if (enthaelt_ci(text, "AUTHENTICATIONFAILED") || enthaelt_ci(text, "login")) {
    std::string hinweis;
    if (h.find("gmail") != std::string::npos || h.find("googlemail") != std::string::npos)
      hinweis = " " + i18n::gettext("Google verlangt dafür ein App-Passwort, das es nur mit Bestätigung in zwei "
                                    "Schritten gibt und nicht für Firmen- oder Schulkonten.");
    else if (h.find("icloud.com") != std::string::npos || h.find("mail.me.com") != std::string::npos ||
             h.find("mac.com") != std::string::npos)
      hinweis = " " + i18n::gettext("iCloud verlangt ein app-spezifisches Passwort; dafür muss die "
                                    "Zwei-Faktor-Authentisierung aktiv sein.");
    return i18n::formatieren(i18n::gettext("Anmeldung bei %(host)s fehlgeschlagen. Benutzer und Passwort "
                                           "prüfen.%(hinweis)s Serverantwort: %(text)s"),
                             {{"host", host}, {"hinweis", hinweis}, {"text", text}});
  }
  return i18n::formatieren(i18n::gettext("Verbindung zu %(host)s fehlgeschlagen: %(text)s"),
                           {{"host", host}, {"text", text}});
}

// Writes a folder name in IMAP's modified UTF-7. Printable ASCII stays, "&" becomes "&-", and each
// run of other characters becomes UTF-16 in Base64 between "&" and "-". "Entwürfe" gives
// "Entw&APw-rfe": ü is the bytes 00 FC, which yield the indices 0, 15 and 48.
std::string ordnername_kodieren(const std::string& utf8) {
  // Ends in a comma where ordinary Base64 has a slash, since a slash often separates folder
  // levels.
  static const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::u16string lauf;
  auto lauf_schreiben = [&] {
    if (lauf.empty()) return;
    out += '&';
    std::string bytes;
    for (char16_t c : lauf) {
      bytes += static_cast<char>(c >> 8);
      bytes += static_cast<char>(c & 0xff);
    }
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
      out += B64[(v >> 18) & 63];
      out += B64[(v >> 12) & 63];
      out += B64[(v >> 6) & 63];
      out += B64[v & 63];
    }
    // Leftover bytes are written without "=" padding: one byte gives two characters, two bytes
    // give three.
    if (bytes.size() - i == 1) {
      unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      out += B64[(v >> 18) & 63];
      out += B64[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
      unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      out += B64[(v >> 18) & 63];
      out += B64[(v >> 12) & 63];
      out += B64[(v >> 6) & 63];
    }
    out += '-';
    lauf.clear();
  };
  for (char32_t c : util::to_u32(utf8)) {
    if (c >= 0x20 && c <= 0x7e) {
      lauf_schreiben();
      out += static_cast<char>(c);
      if (c == '&') out += '-';
    } else if (c > 0xffff) {
      // Characters beyond 16 bits are split into a surrogate pair: U+1F4E7 leaves F4E7 and becomes
      // D83D DCE7.
      c -= 0x10000;
      lauf += static_cast<char16_t>(0xd800 + (c >> 10));
      lauf += static_cast<char16_t>(0xdc00 + (c & 0x3ff));
    } else {
      lauf += static_cast<char16_t>(c);
    }
  }
  lauf_schreiben();
  return out;
}

ImapTlsClient::ImapTlsClient(const config::MailAccount& account, const std::string& password, int timeout_seconds)
    : v_(std::make_unique<Verbindung>()) {
  v_->host = account.host();
  v_->port = account.port();
  try {
    v_->verbinden(timeout_seconds > 0 ? timeout_seconds : 30);
    // The server speaks first. Its greeting must be read before LOGIN, or it would be mixed up
    // with the answers to that command.
    auto gruss = v_->antwort();
    if (util::upper(gruss.text.substr(0, 4)) != "* OK")
      throw Verweigert{gruss.text.size() > 2 ? gruss.text.substr(2) : gruss.text};
    v_->befehl(std::vector<Verbindung::Teil>{
        {"LOGIN ", false}, Verbindung::astring(account.user()), {" ", false}, Verbindung::astring(password)});
  } catch (const Abbruch& a) {
    // When the constructor throws, the client's destructor does not run, but the member `v_` is
    // still destroyed and closes the socket without a LOGOUT.
    throw MailError(login_satz(v_->host, v_->port, a.quelle, a.text));
  } catch (const Verweigert& n) {
    throw MailError(login_satz(v_->host, v_->port, Fehlerquelle::server, n.text));
  }
}

ImapTlsClient::~ImapTlsClient() {
  if (v_ && v_->ssl) {
    // An exception leaving a destructor would end the program, so whatever `close` lets through
    // stops here.
    try {
      close();
    } catch (...) {
    }
  }
}

FolderState ImapTlsClient::folder_state(const std::string& folder) {
  try {
    FolderState st;
    // STATUS asks about a folder without opening it, so the folder opened by EXAMINE stays the
    // current one.
    auto antworten = v_->befehl(std::vector<Verbindung::Teil>{
        {"STATUS ", false}, Verbindung::astring(ordnername_kodieren(folder)), {" (UIDVALIDITY UIDNEXT)", false}});
    for (const auto& a : antworten) {
      if (util::upper(a.text.substr(0, 9)) != "* STATUS ") continue;
      // The values stand in the last parenthesis. Starting there keeps a folder whose name
      // contains "UIDNEXT 5" from being read as a value.
      auto klammer = a.text.rfind('(');
      const std::string werte = klammer == std::string::npos ? a.text : a.text.substr(klammer);
      st.uidvalidity = zahl_nach(werte, "UIDVALIDITY");
      st.uidnext = zahl_nach(werte, "UIDNEXT");
    }
    return st;
  } catch (const Abbruch& a) {
    throw MailError(i18n::formatieren(i18n::gettext("Ordner '%(folder)s' nicht lesbar: %(exc)s"),
                                      {{"folder", folder}, {"exc", a.text}}));
  } catch (const Verweigert& n) {
    throw MailError(i18n::formatieren(i18n::gettext("Ordner '%(folder)s' nicht lesbar: %(exc)s"),
                                      {{"folder", folder}, {"exc", n.text}}));
  }
}

// Delivers the messages above `since_uid`, optionally from a date on. It is all or nothing: a
// failure in a later batch discards the messages already read and throws.
std::vector<Message> ImapTlsClient::fetch(const std::string& folder, std::int64_t since_uid,
                                          const std::optional<std::string>& since, int limit) {
  auto fehler = [&](const std::string& text) {
    return MailError(i18n::formatieren(i18n::gettext("Abruf aus '%(folder)s' fehlgeschlagen: %(exc)s"),
                                       {{"folder", folder}, {"exc", text}}));
  };
  std::vector<Message> out;
  try {
    v_->oeffnen(folder);
    // With 41 as the last known UID this asks for "UID 42:*".
    std::string kriterien = "UID " + std::to_string(since_uid + 1) + ":*";
    if (since) {
      // A malformed date is dropped, and the search then runs by UID alone.
      if (auto d = imap_datum(*since); !d.empty()) kriterien += " SINCE " + d;
    }
    auto uids = v_->suche(kriterien);
    // "UID n:*" always names the highest message, even below n.
    std::erase_if(uids, [&](std::int64_t u) { return u <= since_uid; });
    // Keeps the UIDs the server listed first. A negative limit means no limit, and 0 fetches
    // nothing.
    if (limit >= 0 && uids.size() > static_cast<std::size_t>(limit)) uids.resize(static_cast<std::size_t>(limit));
    // Asks for BULK_SIZE messages per command, which bounds the length of the UID list and how
    // many raw messages are held at once.
    for (std::size_t i = 0; i < uids.size(); i += BULK_SIZE) {
      std::string menge;
      for (std::size_t j = i; j < std::min(uids.size(), i + BULK_SIZE); ++j) {
        if (!menge.empty()) menge += ',';
        menge += std::to_string(uids[j]);
      }
      for (auto& [uid, roh] : v_->hole(menge)) {
        // Drops an answer without a UID, which arrives as 0, and an unasked one for an older
        // message.
        if (uid <= since_uid) continue;
        out.push_back(parse_message(roh, uid));
      }
    }
  } catch (const MailError& e) {
    throw fehler(e.what());
  } catch (const Abbruch& a) {
    throw fehler(a.text);
  } catch (const Verweigert& n) {
    throw fehler(n.text);
  } catch (const std::exception& e) {
    throw fehler(e.what());
  }
  return out;
}

// Finds one message again, first by UID and then by its Message-ID, and returns its raw bytes.
// Nothing is returned when neither way leads to it; a refused command or broken connection throws
// instead.
std::optional<std::string> ImapTlsClient::rohdaten(const std::string& folder, std::int64_t uidvalidity,
                                                   std::int64_t uid,
                                                   const std::optional<std::string>& message_id) {
  try {
    v_->oeffnen(folder);
    // A UID names the same message only while the folder's UIDVALIDITY is unchanged. If that
    // differs, the number may belong to another mail, so the search below takes over, as it does
    // when the UID is gone.
    if (uid > 0 && v_->gewaehlt_uidvalidity == uidvalidity) {
      for (auto& [u, roh] : v_->hole(std::to_string(uid)))
        if (u == uid) return std::move(roh);
    }
    std::string id;
    // Leaves out control characters, quotes and backslashes, since the id is placed between quotes
    // in the search command and must not end that string or the line.
    if (message_id)
      for (unsigned char c : *message_id)
        if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') id += static_cast<char>(c);
    id = util::strip(id);
    if (!id.empty()) {
      if (id.front() != '<') id = "<" + id + ">";
      auto treffer = v_->suche("HEADER Message-ID \"" + id + "\"");
      if (!treffer.empty()) {
        // If several messages carry this id, the first one listed is taken.
        for (auto& [u, roh] : v_->hole(std::to_string(treffer.front()))) return std::move(roh);
      }
    }
    return std::nullopt;
  } catch (const Abbruch& a) {
    throw MailError(i18n::formatieren(i18n::gettext("Nachricht aus '%(folder)s' nicht lesbar: %(exc)s"),
                                      {{"folder", folder}, {"exc", a.text}}));
  } catch (const Verweigert& n) {
    throw MailError(i18n::formatieren(i18n::gettext("Nachricht aus '%(folder)s' nicht lesbar: %(exc)s"),
                                      {{"folder", folder}, {"exc", n.text}}));
  }
}

// Logs out politely and ends the TLS session. A failed logout is merely logged, since nothing
// depends on it any more. A second call returns at once.
void ImapTlsClient::close() {
  if (!v_ || !v_->ssl) return;
  try {
    v_->befehl("LOGOUT");
  } catch (const Abbruch& a) {
    log()->debug("Abmelden bei {} gescheitert: {}", v_->host, a.text);
  } catch (const Verweigert& n) {
    log()->debug("Abmelden bei {} gescheitert: {}", v_->host, n.text);
  }
  {
    OhneSigpipe halten;
    // One call sends the closing notice and does not wait for the server's. It writes to the
    // socket, hence the guard against SIGPIPE.
    SSL_shutdown(v_->ssl);
  }
  SSL_free(v_->ssl);
  // Marks the session as ended: a later command fails in `senden`. The socket itself stays open
  // until the `Verbindung` is destroyed.
  v_->ssl = nullptr;
}

}  // namespace fendrel::mail
