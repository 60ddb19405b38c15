#include "fendrel/web/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "fendrel/core/logging_setup.hpp"

namespace fendrel::web {

namespace {

auto log() { return logging_setup::get_logger("web.server"); }

// SO_REUSEADDR lets a port in TIME_WAIT be bound again. The library's own
// default also sets SO_REUSEPORT, with which a second process of the same
// user could bind a port that another server already listens on.
void sockel_optionen(socket_t sock) {
  int ja = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof(ja));
}

bool gleich(const std::string& a, std::string_view b) {
  return a.size() == b.size() && !OhneGross{}(a, std::string(b)) && !OhneGross{}(std::string(b), a);
}

void zurueckgeben(Response&& aus, httplib::Response& res) {
  res.status = aus.status;
  std::string typ = aus.header("Content-Type");
  for (const auto& [k, v] : aus.headers) {
    if (gleich(k, "Content-Type") || gleich(k, "Content-Length")) continue;  // set with the body
    res.headers.emplace(k, v);
  }
  if (aus.geteilt) {
    auto teile = std::move(aus.geteilt);
    const auto laenge = teile->size();
    res.set_content_provider(laenge, typ.empty() ? "application/octet-stream" : typ,
                             [teile](std::size_t ab, std::size_t n, httplib::DataSink& sink) {
                               return sink.write(teile->data() + ab, std::min(n, teile->size() - ab));
                             });
    return;
  }
  if (!aus.body.empty() || !typ.empty()) {
    // set_content copies what it is given (a long list is megabytes): the
    // type is set through it, the body moved in after
    res.set_content(std::string(), typ.empty() ? "application/octet-stream" : typ);
    res.body = std::move(aus.body);
  }
}

// --- the front: whole requests in, before a worker sees them ------------------------

using Uhr = std::chrono::steady_clock;

struct Grenzen {
  std::size_t max_koerper = MAX_ANFRAGE_BYTES;
  std::chrono::milliseconds kopf_frist{};
  std::chrono::milliseconds koerper_pause{};
  std::chrono::milliseconds ruhe_frist{};  // an idle keep-alive connection
  std::chrono::milliseconds anfrage_frist{};  // a whole request from its first byte
  std::filesystem::path upload_ordner;
  std::uint64_t max_hochladen = MAX_HOCHLADEN_BYTES;
  std::function<bool(const Request&)> darf_streamen;
  std::function<std::optional<Response>(const Request&)> vorpruefung;
  int max_verbindungen = 0;
  int reserve = 0;               // connections beyond the limit for local and health requests
  double min_koerper_rate = 0;   // bytes per second a body must average after its first pause
};

std::mutex& grenzen_sperre() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::size_t, std::less<>>& pfadgrenzen() {
  static std::map<std::string, std::size_t, std::less<>> g;
  return g;
}

std::string kleinschreiben(std::string s);

// Whether a registered path ("/api/a/{x}/b") names the request path: a
// segment in braces stands for any one non-empty segment.
bool pfad_passt(std::string_view muster, std::string_view pfad) {
  while (!muster.empty() || !pfad.empty()) {
    if (muster.empty() || pfad.empty() || muster.front() != '/' || pfad.front() != '/') return false;
    muster.remove_prefix(1);
    pfad.remove_prefix(1);
    const auto m = muster.substr(0, std::min(muster.find('/'), muster.size()));
    const auto t = pfad.substr(0, std::min(pfad.find('/'), pfad.size()));
    const bool platzhalter = m.size() >= 2 && m.front() == '{' && m.back() == '}';
    if (platzhalter ? t.empty() : m != t) return false;
    muster.remove_prefix(m.size());
    pfad.remove_prefix(t.size());
  }
  return true;
}

// The body limit for the request line "METHOD /path?query HTTP/1.1". A
// path's own limit counts (routes that take files register theirs); the
// peer routes take a few fields (a certificate at most); every other body,
// a form with files included, is JSON or a small form and needs no more
// than a mebibyte.
std::size_t grenze_fuer(std::string_view anfragezeile, std::size_t allgemein) {
  auto a = anfragezeile.find(' ');
  if (a == std::string_view::npos) return std::min(allgemein, MAX_KLEINER_KOERPER);
  auto ziel = anfragezeile.substr(a + 1);
  ziel = ziel.substr(0, std::min(ziel.find(' '), ziel.size()));
  ziel = ziel.substr(0, std::min(ziel.find('?'), ziel.size()));
  {
    std::lock_guard<std::mutex> l(grenzen_sperre());
    auto it = pfadgrenzen().find(ziel);
    if (it != pfadgrenzen().end()) return std::min(allgemein, it->second);
    for (const auto& [muster, bytes] : pfadgrenzen())
      if (muster.find('{') != std::string::npos && pfad_passt(muster, ziel)) return std::min(allgemein, bytes);
  }
  if (ziel.substr(0, 9) == "/verbund/") return std::min(allgemein, MAX_PEER_KOERPER);
  return std::min(allgemein, MAX_KLEINER_KOERPER);
}

std::map<std::string, std::size_t, std::less<>>& strompfade() {
  static std::map<std::string, std::size_t, std::less<>> g;
  return g;
}

// The per-file limit when the request line names an upload path.
std::optional<std::size_t> strom_fuer(std::string_view anfragezeile) {
  auto a = anfragezeile.find(' ');
  if (a == std::string_view::npos || anfragezeile.substr(0, a) != "POST") return std::nullopt;
  auto ziel = anfragezeile.substr(a + 1);
  ziel = ziel.substr(0, std::min(ziel.find(' '), ziel.size()));
  ziel = ziel.substr(0, std::min(ziel.find('?'), ziel.size()));
  std::lock_guard<std::mutex> l(grenzen_sperre());
  auto it = strompfade().find(ziel);
  if (it == strompfade().end()) return std::nullopt;
  return it->second;
}

std::string kleinschreiben(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view trimmen(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool token_zeichen(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// A refusal of the front: a status with its sentence, or a whole answer
// the application gave from the request head.
struct Ablehnung {
  int status;
  std::shared_ptr<const std::string> antwort;
};

const char* statuszeile(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 408: return "408 Request Timeout";
    case 413: return "413 Payload Too Large";
    case 431: return "431 Request Header Fields Too Large";
    case 503: return "503 Service Unavailable";
    case 507: return "507 Insufficient Storage";
    default: return "501 Not Implemented";
  }
}

const char* ablehnungssatz(int status) {
  switch (status) {
    case 400: return "Die Anfrage ist fehlerhaft.";
    case 408: return "Die Anfrage kam nicht rechtzeitig an.";
    case 413: return "Die Anfrage ist zu groß.";
    case 431: return "Die Kopfzeilen der Anfrage sind zu groß.";
    case 503: return "fendrel ist gerade ausgelastet. Bitte gleich noch einmal versuchen.";
    case 507: return "Die hochgeladene Datei ließ sich nicht zwischenspeichern.";
    default: return "Diese Übertragungsart wird nicht unterstützt.";
  }
}

// A refusal as it goes out; the connection closes after it.
std::string ablehnung_text(int status) {
  std::string body = std::string(R"({"detail":")") + ablehnungssatz(status) + "\"}";
  std::string a = std::string("HTTP/1.1 ") + statuszeile(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  (status == 503 ? "\r\nRetry-After: 1" : "") + "\r\nConnection: close\r\n\r\n" + body;
  return a;
}

// The reason phrase of the answers the application gives from a request
// head; clients read only the number.
const char* grundtext(int status) {
  switch (status) {
    case 303: return "See Other";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return status < 400 ? "OK" : "Error";
  }
}

// An answer of the application as it goes out before the body was read.
std::string antwort_text(const Response& r) {
  std::string a = "HTTP/1.1 " + std::to_string(r.status) + " " + grundtext(r.status) + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (gleich(k, "Content-Length") || gleich(k, "Connection")) continue;
    a += k + ": " + v + "\r\n";
  }
  const auto& body = r.geteilt ? *r.geteilt : r.body;
  a += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return a;
}

// The boundary parameter of a multipart/form-data content type, or "".
std::string grenzmarke(std::string_view typ) {
  auto klein = kleinschreiben(std::string(typ));
  if (klein.rfind("multipart/form-data", 0) != 0) return "";
  auto p = klein.find("boundary=");
  if (p == std::string::npos) return "";
  auto wert = std::string(typ.substr(p + 9));
  auto ende = wert.find(';');
  if (ende != std::string::npos) wert.resize(ende);
  auto t = trimmen(wert);
  wert = std::string(t);
  if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"') wert = wert.substr(1, wert.size() - 2);
  if (wert.empty() || wert.size() > 70) return "";
  return wert;
}

// One attribute of a Content-Disposition header (name="x"; filename="y";
// filename*=UTF-8''percent-encoded), or nullopt when absent.
std::optional<std::string> merkmal(std::string_view kopf, std::string_view name) {
  std::size_t p = 0;
  while (p < kopf.size()) {
    auto e = kopf.find(';', p);
    // A quoted value may hold ';': find the end of the quotes first.
    auto gleich_pos = kopf.find('=', p);
    if (gleich_pos != std::string_view::npos && (e == std::string_view::npos || gleich_pos < e)) {
      auto wert_anfang = gleich_pos + 1;
      while (wert_anfang < kopf.size() && kopf[wert_anfang] == ' ') ++wert_anfang;
      if (wert_anfang < kopf.size() && kopf[wert_anfang] == '"') {
        auto zu = wert_anfang + 1;
        while (zu < kopf.size() && kopf[zu] != '"') zu += kopf[zu] == '\\' ? 2 : 1;
        e = kopf.find(';', std::min(zu, kopf.size()));
      }
    }
    auto teil = trimmen(kopf.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
    p = e == std::string_view::npos ? kopf.size() : e + 1;
    auto g = teil.find('=');
    if (g == std::string_view::npos) continue;
    auto schluessel = kleinschreiben(std::string(trimmen(teil.substr(0, g))));
    if (schluessel != name) continue;
    auto wert = trimmen(teil.substr(g + 1));
    std::string out;
    if (!wert.empty() && wert.front() == '"') {
      for (std::size_t i = 1; i < wert.size() && wert[i] != '"'; ++i) {
        if (wert[i] == '\\' && i + 1 < wert.size()) ++i;
        out += wert[i];
      }
      return out;
    }
    if (name.back() == '*') {
      // charset'language'percent-encoded
      auto q = wert.find('\'');
      q = q == std::string_view::npos ? std::string_view::npos : wert.find('\'', q + 1);
      auto roh = q == std::string_view::npos ? wert : wert.substr(q + 1);
      for (std::size_t i = 0; i < roh.size(); ++i) {
        if (roh[i] == '%' && i + 2 < roh.size() && std::isxdigit(static_cast<unsigned char>(roh[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(roh[i + 2]))) {
          out += static_cast<char>(std::stoi(std::string(roh.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += roh[i];
        }
      }
      return out;
    }
    return std::string(wert);
  }
  return std::nullopt;
}

// A multipart body taken apart while it arrives: file parts go to temporary
// files, other fields into memory. The files are removed with this object
// unless the request was handled; nothing of a dropped upload stays behind.
class Stromablage {
 public:
  Stromablage(std::filesystem::path ordner, const std::string& grenze, std::uint64_t datei_grenze)
      : ordner_(std::move(ordner)), trenner_("\r\n--" + grenze), datei_grenze_(datei_grenze) {
    puffer_ = "\r\n";  // the first delimiter then looks like every other one
  }
  ~Stromablage() { entfernen(); }

  // Removes the temporary files; the handler is done with them.
  void entfernen() {
    schliessen();
    for (auto& t : teile) {
      std::error_code ec;
      if (!t.datei.empty()) std::filesystem::remove(t.datei, ec);
      t.datei.clear();
    }
  }
  Stromablage(const Stromablage&) = delete;
  Stromablage& operator=(const Stromablage&) = delete;

  std::vector<Formteil> teile;
  std::string inhaltstyp;  // the request's own Content-Type, handed on to the handler

  void nehmen(const char* p, std::size_t n) {
    puffer_.append(p, n);
    for (;;) {
      switch (lage_) {
        case L::vorspann: {
          auto i = puffer_.find(trenner_);
          if (i == std::string::npos) {
            behalten();
            return;
          }
          puffer_.erase(0, i + trenner_.size());
          lage_ = L::nach_trenner;
          break;
        }
        case L::nach_trenner: {
          if (puffer_.size() < 2) return;
          if (puffer_.compare(0, 2, "--") == 0) {
            lage_ = L::ende;
            puffer_.clear();
            return;
          }
          // Blanks may follow a delimiter before its line end.
          auto e = puffer_.find("\r\n");
          if (e == std::string::npos) {
            if (puffer_.size() > 256) throw Ablehnung{400};
            return;
          }
          if (!trimmen(std::string_view(puffer_.data(), e)).empty()) throw Ablehnung{400};
          puffer_.erase(0, e + 2);
          lage_ = L::kopf;
          break;
        }
        case L::kopf: {
          auto e = puffer_.find("\r\n\r\n");
          if (e == std::string::npos) {
            if (puffer_.size() > 16 * 1024) throw Ablehnung{431};
            return;
          }
          teil_beginnen(std::string_view(puffer_.data(), e + 2));
          puffer_.erase(0, e + 4);
          lage_ = L::daten;
          break;
        }
        case L::daten: {
          auto i = puffer_.find(trenner_);
          if (i == std::string::npos) {
            auto sicher = puffer_.size() >= trenner_.size() ? puffer_.size() - (trenner_.size() - 1) : 0;
            if (sicher) {
              schreiben(puffer_.data(), sicher);
              puffer_.erase(0, sicher);
            }
            return;
          }
          schreiben(puffer_.data(), i);
          teil_beenden();
          puffer_.erase(0, i + trenner_.size());
          lage_ = L::nach_trenner;
          break;
        }
        case L::ende:
          puffer_.clear();
          return;
      }
    }
  }

  // The body is complete: it must have ended with the closing delimiter.
  void abschliessen() {
    if (lage_ != L::ende) throw Ablehnung{400};
    schliessen();
  }

 private:
  enum class L { vorspann, nach_trenner, kopf, daten, ende };

  void behalten() {
    if (puffer_.size() >= trenner_.size()) puffer_.erase(0, puffer_.size() - (trenner_.size() - 1));
  }

  void teil_beginnen(std::string_view kopf) {
    Formteil t;
    std::size_t a = 0;
    while (a < kopf.size()) {
      auto e = kopf.find("\r\n", a);
      if (e == std::string_view::npos) e = kopf.size();
      auto zeile = kopf.substr(a, e - a);
      a = e + 2;
      auto d = zeile.find(':');
      if (d == std::string_view::npos) continue;
      auto name = kleinschreiben(std::string(trimmen(zeile.substr(0, d))));
      auto wert = trimmen(zeile.substr(d + 1));
      if (name == "content-type") t.inhaltstyp = std::string(wert);
      if (name != "content-disposition") continue;
      t.name = merkmal(wert, "name").value_or("");
      if (auto f = merkmal(wert, "filename*")) t.dateiname = *f;
      else if (auto f2 = merkmal(wert, "filename")) t.dateiname = *f2;
      datei_teil_ = merkmal(wert, "filename*").has_value() || merkmal(wert, "filename").has_value();
    }
    if (datei_teil_ && !t.dateiname.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(ordner_, ec);
      static std::atomic<std::uint64_t> zaehler{0};
      for (int versuch = 0; versuch < 100 && fd_ < 0; ++versuch) {
        t.datei = ordner_ / ("hochladen-" + std::to_string(::getpid()) + "-" + std::to_string(++zaehler) + ".tmp");
        fd_ = ::open(t.datei.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) break;
      }
      if (fd_ < 0) {
        log()->warn("Hochgeladene Datei nicht zwischengespeichert: {}", std::strerror(errno));
        throw Ablehnung{507};
      }
    } else {
      datei_teil_ = false;
    }
    teile.push_back(std::move(t));
  }

  void schreiben(const char* p, std::size_t n) {
    if (n == 0) return;
    auto& t = teile.back();
    if (fd_ < 0) {
      if (t.inhalt.size() + n > 1024 * 1024) throw Ablehnung{413};
      t.inhalt.append(p, n);
      return;
    }
    if (t.anfang.size() < 64) t.anfang.append(p, std::min<std::size_t>(n, 64 - t.anfang.size()));
    const std::uint64_t vorher = t.groesse;
    t.groesse += n;
    // Beyond the limit only the count goes on: the file is refused anyway.
    if (vorher > datei_grenze_) return;
    std::size_t nimm = static_cast<std::size_t>(std::min<std::uint64_t>(n, datei_grenze_ + 1 - vorher));
    while (nimm > 0) {
      ssize_t w = ::write(fd_, p, nimm);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        log()->warn("Hochgeladene Datei nicht zwischengespeichert: {}", std::strerror(errno));
        throw Ablehnung{507};
      }
      p += w;
      nimm -= static_cast<std::size_t>(w);
    }
  }

  void teil_beenden() { schliessen(); }

  void schliessen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::filesystem::path ordner_;
  std::string trenner_;
  std::uint64_t datei_grenze_;
  std::string puffer_;
  L lage_ = L::vorspann;
  int fd_ = -1;
  bool datei_teil_ = false;
};

// The streamed parts of the request a worker is handling on this thread.
thread_local Stromablage* laufende_ablage = nullptr;

Request uebernehmen(const httplib::Request& in, bool tls) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.target = in.target;
  for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : in.params) r.query.emplace(k, v);
  for (const auto& [k, f] : in.files) {
    Formteil t;
    t.name = f.name;
    t.dateiname = f.filename;
    t.inhaltstyp = f.content_type;
    t.inhalt = f.content;
    r.formteile.emplace(k, std::move(t));
  }
  if (laufende_ablage) {
    for (const auto& t : laufende_ablage->teile) r.formteile.emplace(t.name, t);
    r.headers.emplace("Content-Type", laufende_ablage->inhaltstyp);
  }
  r.body = in.body;
  r.remote_addr = in.remote_addr;
  r.remote_port = in.remote_port;
  r.local_port = in.local_port;
  r.tls = tls;
  return r;
}


// One client connection. It belongs either to the reader thread or to one
// worker, never to both.
struct Verbindung {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handschlag = false;  // TLS handshake done (always true without TLS)
  bool will_schreiben = false;  // TLS wants the socket writable to go on
  enum class Phase { kopf, laenge, stueckgroesse, stueckdaten, stueckende, anhang, ausklingen } phase = Phase::kopf;
  std::string puffer;       // received, not yet taken
  std::string kopf;         // the head as handed on
  std::string koerper;
  std::uint64_t empfangen = 0;  // body bytes of the current request so far
  std::unique_ptr<Stromablage> strom;  // an upload taken apart while it arrives
  std::uint64_t rest = 0;   // bytes still missing of the body or of the current chunk
  std::size_t grenze = 0;   // body limit of the current request
  bool hundert_weiter = false;
  Uhr::time_point frist;
  Uhr::time_point gesamt_frist;  // the end for the whole current request
  bool erstes_byte = false;  // a byte of the current request has arrived
  Uhr::time_point angenommen;     // when the connection was accepted
  Uhr::time_point koerper_beginn;  // when the current body began
  std::uint64_t gelesen = 0;      // bytes received on this connection
  bool reserve = false;     // let in beyond the limit: only local or health requests
  bool lokal_peer = false;  // the client is on this machine
  std::atomic<int>* zaehler = nullptr;  // the count this connection is in
  // The two ends of the connection, asked of the system once: they stay
  // the same for the connection's life and every request asks for them.
  struct Ende {
    bool bekannt = false;
    std::string ip;
    int port = 0;
  };
  Ende lokal, gegenueber;

  ~Verbindung() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
    if (zaehler) zaehler->fetch_sub(1, std::memory_order_relaxed);
  }
};

// Reads what is there without blocking: >0 bytes, 0 end of stream, -1 nothing now, -2 failure.
long lesen(Verbindung& v, char* p, std::size_t n) {
  if (v.ssl) {
    int r = SSL_read(v.ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r > 0) return r;
    int e = SSL_get_error(v.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return -1;
    if (e == SSL_ERROR_WANT_WRITE) {
      v.will_schreiben = true;
      return -1;
    }
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
  }
  ssize_t r = ::recv(v.fd, p, n, 0);
  if (r > 0) return r;
  if (r == 0) return 0;
  return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? -1 : -2;
}

// Writes all of it, waiting up to `frist` for the socket each time it is full.
bool schreiben(Verbindung& v, const char* p, std::size_t n, std::chrono::milliseconds frist) {
  while (n > 0) {
    long w;
    short warten = POLLOUT;
    if (v.ssl) {
      int r = SSL_write(v.ssl, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
      if (r > 0) {
        w = r;
      } else {
        int e = SSL_get_error(v.ssl, r);
        if (e == SSL_ERROR_WANT_READ) warten = POLLIN;
        else if (e != SSL_ERROR_WANT_WRITE) return false;
        w = 0;
      }
    } else {
      ssize_t r = ::send(v.fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
      w = r < 0 ? 0 : r;
    }
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    pollfd f{v.fd, warten, 0};
    if (::poll(&f, 1, static_cast<int>(frist.count())) <= 0) return false;
  }
  return true;
}

// The request as the library reads it: the checked head and the whole body
// from memory. The answer is gathered and goes out in one write when the
// request is done (`leeren`): the library writes the head and the body
// separately, and two sends are two packets and two wake-ups of the client.
// Only what exceeds the gathering limit is written on the way.
class Speicherstrom : public httplib::Stream {
 public:
  static constexpr std::size_t SAMMELN_BIS = 64 * 1024;

  Speicherstrom(Verbindung& v, std::string daten, std::chrono::milliseconds schreibfrist)
      : v_(v), daten_(std::move(daten)), schreibfrist_(schreibfrist) {}
  bool is_readable() const override { return pos_ < daten_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, daten_.size() - pos_);
    std::memcpy(ptr, daten_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (kaputt_) return -1;
    if (ausgang_.size() + size > SAMMELN_BIS) {
      if (!leeren()) return -1;
      if (size > SAMMELN_BIS) {
        if (!schreiben(v_, ptr, size, schreibfrist_)) {
          kaputt_ = true;
          return -1;
        }
        return static_cast<ssize_t>(size);
      }
    }
    ausgang_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  // Sends what is gathered. False when the client can no longer take it.
  bool leeren() {
    if (kaputt_) return false;
    if (ausgang_.empty()) return true;
    kaputt_ = !schreiben(v_, ausgang_.data(), ausgang_.size(), schreibfrist_);
    ausgang_.clear();
    return !kaputt_;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { adresse(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { adresse(true, ip, port); }
  socket_t socket() const override { return v_.fd; }

 private:
  void adresse(bool lokal, std::string& ip, int& port) const {
    auto& ende = lokal ? v_.lokal : v_.gegenueber;
    if (!ende.bekannt) ende = erfragen(lokal);
    if (!ende.bekannt) return;
    ip = ende.ip;
    port = ende.port;
  }
  Verbindung::Ende erfragen(bool lokal) const {
    Verbindung::Ende ende;
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    int r = lokal ? ::getsockname(v_.fd, reinterpret_cast<sockaddr*>(&a), &n)
                  : ::getpeername(v_.fd, reinterpret_cast<sockaddr*>(&a), &n);
    if (r != 0) return ende;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &s->sin_addr, text, sizeof text);
      ende.port = ntohs(s->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &s->sin6_addr, text, sizeof text);
      ende.port = ntohs(s->sin6_port);
    }
    ende.ip = text;
    ende.bekannt = true;
    return ende;
  }
  Verbindung& v_;
  std::string daten_;
  std::size_t pos_ = 0;
  std::chrono::milliseconds schreibfrist_;
  std::string ausgang_;
  bool kaputt_ = false;
};

// The request head as the application's checks see it: method, path
// without query, the header lines and the sender's address.
Request kopf_anfrage(const Verbindung& v, const std::vector<std::string_view>& zeilen) {
  Request kopf;
  const auto zeile = zeilen[0];
  const auto a = zeile.find(' ');
  kopf.method = std::string(zeile.substr(0, a));
  auto ziel = a == std::string_view::npos ? std::string_view() : zeile.substr(a + 1);
  ziel = ziel.substr(0, std::min(ziel.find(' '), ziel.size()));
  kopf.target = std::string(ziel);
  kopf.path = std::string(ziel.substr(0, std::min(ziel.find('?'), ziel.size())));
  for (std::size_t i = 1; i < zeilen.size(); ++i) {
    const auto z = zeilen[i];
    const auto d = z.find(':');
    if (d == std::string_view::npos) continue;
    kopf.headers.emplace(std::string(trimmen(z.substr(0, d))), std::string(trimmen(z.substr(d + 1))));
  }
  sockaddr_storage adr{};
  socklen_t n = sizeof adr;
  if (::getpeername(v.fd, reinterpret_cast<sockaddr*>(&adr), &n) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    if (adr.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&adr)->sin_addr, text, sizeof text);
    else if (adr.ss_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&adr)->sin6_addr, text, sizeof text);
    kopf.remote_addr = text;
  }
  return kopf;
}

bool streamen_erlaubt(const Verbindung& v, const std::vector<std::string_view>& zeilen, const Grenzen& g) {
  try {
    return g.darf_streamen(kopf_anfrage(v, zeilen));
  } catch (const std::exception&) {
    return false;
  }
}

// The application's answer to the head of a request with a body, if it
// gives one; a failing check lets the request through to the full chain.
std::optional<Response> vorab_antwort(const Verbindung& v, const std::vector<std::string_view>& zeilen,
                                      const Grenzen& g) {
  try {
    return g.vorpruefung(kopf_anfrage(v, zeilen));
  } catch (const std::exception& e) {
    log()->debug("Vorprüfung des Anfragekopfs gescheitert: {}", e.what());
    return std::nullopt;
  }
}

// Checks the head at the start of `v.puffer` (ending at `ende`, the blank
// line included) and rebuilds it: one line ending each, no framing headers
// but one Content-Length of the body the library will see.

void kopf_pruefen(Verbindung& v, std::size_t ende, const Grenzen& g) {
  std::string_view roh(v.puffer.data(), ende);
  std::vector<std::string_view> zeilen;
  std::size_t a = 0;
  while (a < roh.size()) {
    auto e = roh.find('\n', a);
    if (e == std::string_view::npos) e = roh.size();
    auto z = roh.substr(a, e - a);
    if (!z.empty() && z.back() == '\r') z.remove_suffix(1);
    zeilen.push_back(z);
    a = e + 1;
  }
  while (!zeilen.empty() && zeilen.back().empty()) zeilen.pop_back();
  if (zeilen.empty()) throw Ablehnung{400};
  if (zeilen.size() - 1 > MAX_KOPFZEILEN) throw Ablehnung{431};
  std::string neu(zeilen[0]);
  neu += "\r\n";
  std::optional<std::uint64_t> laenge;
  std::vector<std::string> kodierungen;
  bool weiter = false;
  auto stromgrenze = strom_fuer(zeilen[0]);
  if (stromgrenze && g.darf_streamen && !streamen_erlaubt(v, zeilen, g)) stromgrenze.reset();
  std::string inhaltstyp;
  for (std::size_t i = 1; i < zeilen.size(); ++i) {
    auto z = zeilen[i];
    if (z.front() == ' ' || z.front() == '\t') throw Ablehnung{400};  // folded lines are not allowed
    auto doppel = z.find(':');
    if (doppel == 0 || doppel == std::string_view::npos) throw Ablehnung{400};
    auto name = z.substr(0, doppel);
    for (unsigned char c : name)
      if (!token_zeichen(c)) throw Ablehnung{400};
    auto wert = trimmen(z.substr(doppel + 1));
    auto klein = kleinschreiben(std::string(name));
    if (klein == "content-length") {
      // A list of equal values counts as one; differing ones are refused.
      std::size_t p = 0;
      while (p <= wert.size()) {
        auto k = wert.find(',', p);
        auto teil = trimmen(wert.substr(p, k == std::string_view::npos ? std::string_view::npos : k - p));
        if (teil.empty() || teil.size() > 18) throw Ablehnung{400};
        std::uint64_t n = 0;
        for (char c : teil) {
          if (c < '0' || c > '9') throw Ablehnung{400};
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (laenge && *laenge != n) throw Ablehnung{400};
        laenge = n;
        if (k == std::string_view::npos) break;
        p = k + 1;
      }
      continue;
    }
    if (klein == "transfer-encoding") {
      std::size_t p = 0;
      while (p <= wert.size()) {
        auto k = wert.find(',', p);
        auto teil = trimmen(wert.substr(p, k == std::string_view::npos ? std::string_view::npos : k - p));
        if (!teil.empty()) kodierungen.push_back(kleinschreiben(std::string(teil)));
        if (k == std::string_view::npos) break;
        p = k + 1;
      }
      continue;
    }
    if (klein == "expect") {
      if (kleinschreiben(std::string(wert)) == "100-continue") weiter = true;
      continue;
    }
    if (klein == "content-type" && inhaltstyp.empty()) inhaltstyp = std::string(wert);
    if (klein == "content-type" && stromgrenze && !grenzmarke(wert).empty()) continue;  // the handler gets it back
    neu.append(z.data(), z.size());
    neu += "\r\n";
  }
  if (!kodierungen.empty() && laenge) throw Ablehnung{400};
  if (!kodierungen.empty() && (kodierungen.size() != 1 || kodierungen[0] != "chunked")) throw Ablehnung{501};
  if (g.vorpruefung && (!kodierungen.empty() || (laenge && *laenge > 0))) {
    if (auto a = vorab_antwort(v, zeilen, g))
      throw Ablehnung{a->status, std::make_shared<const std::string>(antwort_text(*a))};
  }
  v.strom.reset();
  const auto marke = stromgrenze ? grenzmarke(inhaltstyp) : std::string();
  if (!marke.empty()) {
    std::error_code ec;
    auto ordner = g.upload_ordner.empty() ? std::filesystem::temp_directory_path(ec) : g.upload_ordner;
    v.strom = std::make_unique<Stromablage>(ordner, marke, *stromgrenze);
    v.strom->inhaltstyp = inhaltstyp;
    v.grenze = static_cast<std::size_t>(std::min<std::uint64_t>(g.max_hochladen, SIZE_MAX));
  } else {
    if (stromgrenze) {
      // Not a multipart body after all: the content type goes on as sent.
      std::string zeile = "Content-Type: " + inhaltstyp + "\r\n";
      if (!inhaltstyp.empty() && neu.find(zeile) == std::string::npos) neu += zeile;
    }
    v.grenze = grenze_fuer(zeilen[0], g.max_koerper);
  }
  if (laenge && *laenge > v.grenze) throw Ablehnung{413};
  v.kopf = std::move(neu);
  v.koerper.clear();
  v.empfangen = 0;
  v.koerper_beginn = Uhr::now();
  v.puffer.erase(0, ende);
  if (!kodierungen.empty()) {
    v.phase = Verbindung::Phase::stueckgroesse;
  } else if (laenge && *laenge > 0) {
    v.phase = Verbindung::Phase::laenge;
    v.rest = *laenge;
  } else {
    v.phase = Verbindung::Phase::kopf;  // complete: no body
    v.rest = 0;
    return;
  }
  v.hundert_weiter = weiter;
}

// Moves the first n buffered bytes into the body: into memory, or through
// the upload's parts to disk.
void koerper_nehmen(Verbindung& v, std::size_t n) {
  if (v.strom) v.strom->nehmen(v.puffer.data(), n);
  else v.koerper.append(v.puffer, 0, n);
  v.puffer.erase(0, n);
  v.empfangen += n;
}

// Takes what `v.puffer` holds of the current request. True once it is whole.
bool weiterlesen(Verbindung& v, const Grenzen& g) {
  using P = Verbindung::Phase;
  for (;;) {
    switch (v.phase) {
      case P::kopf: {
        // Empty lines before a request line are ignored.
        std::size_t s = 0;
        while (s < v.puffer.size() && (v.puffer[s] == '\r' || v.puffer[s] == '\n')) ++s;
        if (s) v.puffer.erase(0, s);
        if (v.puffer.empty()) return false;
        std::size_t ende = std::string::npos, zeilen = 0, zeile_start = 0;
        for (std::size_t i = 0; i < v.puffer.size(); ++i) {
          if (v.puffer[i] != '\n') continue;
          std::size_t laenge = i - zeile_start;
          if (laenge == 0 || (laenge == 1 && v.puffer[i - 1] == '\r')) {
            ende = i + 1;
            break;
          }
          if (laenge > 8192) throw Ablehnung{431};
          if (++zeilen > MAX_KOPFZEILEN + 1) throw Ablehnung{431};
          zeile_start = i + 1;
        }
        if (ende == std::string::npos) {
          if (v.puffer.size() > MAX_KOPF_BYTES || v.puffer.size() - zeile_start > 8192) throw Ablehnung{431};
          return false;
        }
        if (ende > MAX_KOPF_BYTES) throw Ablehnung{431};
        kopf_pruefen(v, ende, g);
        if (v.phase == P::kopf) return true;
        break;
      }
      case P::laenge: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(v.rest, v.puffer.size()));
        koerper_nehmen(v, n);
        v.rest -= n;
        if (v.rest == 0) {
          v.phase = P::kopf;
          if (v.strom) v.strom->abschliessen();
          return true;
        }
        return false;
      }
      case P::stueckgroesse: {
        auto e = v.puffer.find('\n');
        if (e == std::string::npos) {
          if (v.puffer.size() > 1024) throw Ablehnung{400};
          return false;
        }
        auto zeile = trimmen(std::string_view(v.puffer.data(), e));
        zeile = zeile.substr(0, zeile.find(';'));
        zeile = trimmen(zeile);
        if (zeile.empty() || zeile.size() > 15) throw Ablehnung{400};
        std::uint64_t n = 0;
        for (char c : zeile) {
          int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                               : -1;
          if (d < 0) throw Ablehnung{400};
          n = n * 16 + static_cast<std::uint64_t>(d);
        }
        v.puffer.erase(0, e + 1);
        if (n == 0) {
          v.phase = P::anhang;
        } else {
          if (n > v.grenze - v.empfangen) throw Ablehnung{413};
          v.rest = n;
          v.phase = P::stueckdaten;
        }
        break;
      }
      case P::stueckdaten: {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(v.rest, v.puffer.size()));
        koerper_nehmen(v, n);
        v.rest -= n;
        if (v.rest > 0) return false;
        v.phase = P::stueckende;
        break;
      }
      case P::stueckende: {
        if (v.puffer.size() < 2) {
          if (v.puffer == "\n") {
            v.puffer.clear();
            v.phase = P::stueckgroesse;
            break;
          }
          return false;
        }
        if (v.puffer.compare(0, 2, "\r\n") == 0) v.puffer.erase(0, 2);
        else if (v.puffer[0] == '\n') v.puffer.erase(0, 1);
        else throw Ablehnung{400};
        v.phase = P::stueckgroesse;
        break;
      }
      case P::anhang: {
        // Trailer lines are read and dropped up to the empty line.
        auto e = v.puffer.find('\n');
        if (e == std::string::npos) {
          if (v.puffer.size() > 8192) throw Ablehnung{431};
          return false;
        }
        bool leer = e == 0 || (e == 1 && v.puffer[0] == '\r');
        v.puffer.erase(0, e + 1);
        if (leer) {
          v.phase = P::kopf;
          if (v.strom) v.strom->abschliessen();
          return true;
        }
        break;
      }
      case P::ausklingen:
        v.puffer.clear();
        return false;
    }
  }
}

// The whole request as the library reads it: the checked head, one
// Content-Length and the body.
std::string anfrage_aus(Verbindung& v) {
  std::string anfrage = std::move(v.kopf);
  anfrage += "Content-Length: " + std::to_string(v.koerper.size()) + "\r\n";
  anfrage += "\r\n";
  anfrage += v.koerper;
  v.koerper = std::string();
  v.kopf = std::string();
  return anfrage;
}

// Whether the client of a connection is on this machine (a loopback address).
bool lokaler_peer(int fd) {
  sockaddr_storage adr{};
  socklen_t n = sizeof adr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&adr), &n) != 0) return false;
  if (adr.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<sockaddr_in*>(&adr)->sin_addr.s_addr) >> 24) == 127;
  if (adr.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<sockaddr_in6*>(&adr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// The path of the request line at the start of a head.
std::string_view pfad_von(std::string_view kopf) {
  auto a = kopf.find(' ');
  if (a == std::string_view::npos) return {};
  auto ziel = kopf.substr(a + 1);
  ziel = ziel.substr(0, std::min({ziel.find(' '), ziel.find('?'), ziel.find('\r'), ziel.size()}));
  return ziel;
}

// The reader thread and the worker pool.
class Vorderseite {
 public:
  using Bearbeiten = std::function<bool(Verbindung&, std::string anfrage, bool schliessen)>;

  Vorderseite(Grenzen g, SSL_CTX* tls, int arbeiter, Bearbeiten bearbeiten)
      : g_(g), tls_(tls), bearbeiten_(std::move(bearbeiten)) {
    wecker_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    leser_ = std::thread([this] { lesen_schleife(); });
    for (int i = 0; i < arbeiter; ++i) arbeiter_.emplace_back([this] { arbeiten(); });
  }
  ~Vorderseite() {
    beenden();
    if (wecker_ >= 0) ::close(wecker_);
  }

  // A new connection from the accept loop.
  void aufnehmen(int fd) {
    auto v = std::make_unique<Verbindung>();
    v->fd = fd;
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    v->angenommen = Uhr::now();
    v->lokal_peer = lokaler_peer(fd);
    // Beyond the limit a connection takes a place of the reserve (one more
    // kept for a local client) and the slowest of the others is closed for
    // it; the reserve serves only local clients and the health route.
    const int jetzt_offen = offen_.load(std::memory_order_relaxed);
    if (jetzt_offen >= g_.max_verbindungen + g_.reserve + (v->lokal_peer ? LOKAL_EXTRA : 0) ||
        (jetzt_offen >= g_.max_verbindungen && g_.reserve == 0)) {
      abweisen(std::move(v));
      return;
    }
    if (jetzt_offen >= g_.max_verbindungen) {
      v->reserve = true;
      verdraengen_.fetch_add(1, std::memory_order_relaxed);
    }
    offen_.fetch_add(1, std::memory_order_relaxed);
    v->zaehler = &offen_;
    int ja = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &ja, sizeof ja);
    if (tls_) {
      v->ssl = SSL_new(tls_);
      if (!v->ssl) return;
      SSL_set_fd(v->ssl, fd);
      SSL_set_accept_state(v->ssl);
    } else {
      v->handschlag = true;
    }
    v->frist = Uhr::now() + g_.kopf_frist;
    zurueck(std::move(v));
  }

  // Stops reading; requests in the workers are answered, then every connection closes.
  void beenden() {
    {
      std::lock_guard<std::mutex> l(mx_);
      if (ende_) return;
      ende_ = true;
    }
    wecken();
    cv_.notify_all();
    if (leser_.joinable()) leser_.join();
    for (auto& t : arbeiter_) t.join();
    arbeiter_.clear();
  }

 private:
  void wecken() {
    std::uint64_t eins = 1;
    ssize_t n = ::write(wecker_, &eins, sizeof eins);
    (void)n;
  }

  // One connection more than the limit: 503 and closed, the descriptor
  // held only while what the client sends meanwhile is read and dropped
  // (so that the answer is not lost to a reset), by a bounded number of
  // such connections at once. TLS would first need a handshake; those
  // connections are closed at once.
  static constexpr int ABWEISEN_HOECHSTENS = 64;
  void abweisen(std::unique_ptr<Verbindung> v) {
    if (tls_ || abweisend_.load(std::memory_order_relaxed) >= ABWEISEN_HOECHSTENS) return;
    abweisend_.fetch_add(1, std::memory_order_relaxed);
    v->zaehler = &abweisend_;
    v->handschlag = true;
    const auto text = ablehnung_text(503);
    ssize_t n = ::send(v->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    ::shutdown(v->fd, SHUT_WR);
    v->phase = Verbindung::Phase::ausklingen;
    v->frist = Uhr::now() + std::chrono::seconds(1);
    zurueck(std::move(v));
  }

  // Hands a connection (new, or back from a worker) to the reader thread.
  void zurueck(std::unique_ptr<Verbindung> v) {
    {
      std::lock_guard<std::mutex> l(mx_);
      if (ende_) return;
      eingang_.push_back(std::move(v));
    }
    wecken();
  }

  void ablehnen(Verbindung& v, const Ablehnung& a) {
    v.strom.reset();  // what arrived of an upload goes at once
    const std::string antwort = a.antwort ? *a.antwort : ablehnung_text(a.status);
    if (v.handschlag) schreiben(v, antwort.data(), antwort.size(), std::chrono::milliseconds(1000));
    // What the client still sends is read and dropped for a moment, so that
    // the answer is not lost to a reset of the connection.
    if (v.ssl && v.handschlag) SSL_shutdown(v.ssl);
    ::shutdown(v.fd, SHUT_WR);
    v.phase = Verbindung::Phase::ausklingen;
    v.frist = Uhr::now() + std::chrono::seconds(2);
  }

  // Reads and takes in what the connection has. False: close it.
  enum class Lage { warten, fertig, schliessen };
  Lage bedienen(Verbindung& v) {
    v.will_schreiben = false;
    if (!v.handschlag) {
      int r = SSL_do_handshake(v.ssl);
      if (r != 1) {
        int e = SSL_get_error(v.ssl, r);
        if (e == SSL_ERROR_WANT_READ) return Lage::warten;
        if (e == SSL_ERROR_WANT_WRITE) {
          v.will_schreiben = true;
          return Lage::warten;
        }
        return Lage::schliessen;
      }
      v.handschlag = true;
    }
    char stueck[64 * 1024];
    try {
      // Whatever is already buffered (a pipelined request) comes first.
      if (v.phase != Verbindung::Phase::ausklingen && weiterlesen(v, g_)) return Lage::fertig;
      for (;;) {
        long n = lesen(v, stueck, sizeof stueck);
        if (n == -1) return Lage::warten;
        if (n <= 0) return Lage::schliessen;
        if (v.phase == Verbindung::Phase::ausklingen) continue;
        bool im_koerper = v.phase != Verbindung::Phase::kopf;
        if (!v.erstes_byte) {
          v.erstes_byte = true;
          const auto jetzt = Uhr::now();
          v.gesamt_frist = jetzt + g_.anfrage_frist;
          v.frist = std::min(jetzt + g_.kopf_frist, v.gesamt_frist);
        }
        v.puffer.append(stueck, static_cast<std::size_t>(n));
        v.gelesen += static_cast<std::uint64_t>(n);
        auto vorher = v.phase;
        bool fertig = weiterlesen(v, g_);
        // Each piece of the body earns another pause, never beyond the
        // request's own end: a byte now and then keeps no request open for long.
        if (v.phase != Verbindung::Phase::kopf && (im_koerper || vorher != v.phase))
          v.frist = std::min(Uhr::now() + g_.koerper_pause, v.gesamt_frist);
        if (vorher == Verbindung::Phase::kopf && v.phase != Verbindung::Phase::kopf && v.hundert_weiter) {
          static const char hundert[] = "HTTP/1.1 100 Continue\r\n\r\n";
          schreiben(v, hundert, sizeof hundert - 1, std::chrono::milliseconds(1000));
          v.hundert_weiter = false;
        }
        if (fertig) return Lage::fertig;
      }
    } catch (const Ablehnung& a) {
      ablehnen(v, a);
      return Lage::warten;
    }
  }

  // A body that has had its first pause and still averages less than the
  // lowest rate: one byte now and then holds no place for long.
  bool zu_langsam(const Verbindung& v) const {
    if (g_.min_koerper_rate <= 0 || !v.erstes_byte) return false;
    if (v.phase == Verbindung::Phase::kopf || v.phase == Verbindung::Phase::ausklingen) return false;
    const auto dauer = Uhr::now() - v.koerper_beginn;
    if (dauer < g_.koerper_pause) return false;
    const double sekunden = std::chrono::duration<double>(dauer).count();
    return static_cast<double>(v.empfangen) / sekunden < g_.min_koerper_rate;
  }

  // For each connection let in beyond the limit, the slowest connection the
  // reader holds is closed: the one that brought the fewest bytes per second
  // since it was accepted, among those older than a second and not in the
  // reserve themselves (a new client gets its chance to send its request).
  void verdraengen(std::vector<std::unique_ptr<Verbindung>>& offen) {
    int n = verdraengen_.exchange(0, std::memory_order_relaxed);
    const auto jetzt = Uhr::now();
    while (n-- > 0 && offen_.load(std::memory_order_relaxed) > g_.max_verbindungen) {
      std::size_t wahl = offen.size();
      double langsamste = 0;
      for (std::size_t i = 0; i < offen.size(); ++i) {
        const auto& v = *offen[i];
        if (v.reserve || v.phase == Verbindung::Phase::ausklingen) continue;
        const double alter = std::chrono::duration<double>(jetzt - v.angenommen).count();
        if (alter < 1.0) continue;
        const double rate = static_cast<double>(v.gelesen) / alter;
        if (wahl == offen.size() || rate < langsamste) {
          wahl = i;
          langsamste = rate;
        }
      }
      if (wahl == offen.size()) break;
      offen.erase(offen.begin() + static_cast<std::ptrdiff_t>(wahl));
    }
  }

  void lesen_schleife() {
    std::vector<std::unique_ptr<Verbindung>> offen;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::unique_ptr<Verbindung>> neu;
      {
        std::lock_guard<std::mutex> l(mx_);
        if (ende_) break;
        neu.swap(eingang_);
      }
      // Connections back from a worker may already hold the next request.
      for (auto& v : neu) {
        auto lage = bedienen(*v);
        if (lage == Lage::fertig) abgeben(std::move(v));
        else if (lage == Lage::warten) offen.push_back(std::move(v));
      }
      verdraengen(offen);
      fds.assign(1, pollfd{wecker_, POLLIN, 0});
      auto jetzt = Uhr::now();
      auto naechste = jetzt + std::chrono::seconds(1);
      for (auto& v : offen) {
        fds.push_back(pollfd{v->fd, static_cast<short>(v->will_schreiben ? POLLOUT : POLLIN), 0});
        naechste = std::min(naechste, v->frist);
      }
      int warten = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(naechste - jetzt).count() + 1));
      ::poll(fds.data(), fds.size(), warten);
      if (fds[0].revents & POLLIN) {
        std::uint64_t x;
        ssize_t n = ::read(wecker_, &x, sizeof x);
        (void)n;
      }
      jetzt = Uhr::now();
      std::vector<std::unique_ptr<Verbindung>> bleiben;
      for (std::size_t i = 0; i < offen.size(); ++i) {
        auto& v = offen[i];
        if (fds[i + 1].revents) {
          auto lage = bedienen(*v);
          if (lage == Lage::fertig) {
            abgeben(std::move(v));
            continue;
          }
          if (lage == Lage::schliessen) continue;
        }
        if (zu_langsam(*v)) {
          ablehnen(*v, Ablehnung{408, nullptr});
          bleiben.push_back(std::move(v));
          continue;
        }
        if (Uhr::now() >= v->frist) {
          // A started request that did not arrive in time gets 408; an idle
          // connection is closed without a word.
          if (v->erstes_byte && v->phase != Verbindung::Phase::ausklingen) {
            ablehnen(*v, Ablehnung{408, nullptr});
            bleiben.push_back(std::move(v));
          }
          continue;
        }
        bleiben.push_back(std::move(v));
      }
      offen.swap(bleiben);
    }
  }

  void abgeben(std::unique_ptr<Verbindung> v) {
    if (v->reserve) {
      // A place of the reserve: a local client or the health route, else 503.
      if (!v->lokal_peer && pfad_von(v->kopf) != "/gesundheit") {
        ablehnen(*v, Ablehnung{503, nullptr});
        zurueck(std::move(v));
        return;
      }
      v->reserve = false;
    }
    std::string anfrage = anfrage_aus(*v);
    {
      std::lock_guard<std::mutex> l(mx_);
      arbeit_.emplace_back(std::move(v), std::move(anfrage));
    }
    cv_.notify_one();
  }

  // After an answer on a keep-alive connection the worker waits a moment
  // for the client's next request and takes it in itself, as the reader
  // would: the round trip through the reader thread (two wake-ups of other
  // threads per request) is what costs most under many busy clients. It
  // waits only while another worker is idle, so queued work never waits
  // for it; whatever is not a whole request by then goes to the reader,
  // which keeps watching deadlines and limits as before.
  static constexpr int NACHFOLGE_WARTEN_MS = 2;

  // Next request of `v` taken in by this worker, or nullopt when the
  // connection has gone back to the reader or is closed.
  std::optional<std::string> nachfolger(std::unique_ptr<Verbindung>& v) {
    if (wartende_.load(std::memory_order_relaxed) == 0) {
      zurueck(std::move(v));
      return std::nullopt;
    }
    pollfd f{v->fd, POLLIN, 0};
    // Data TLS has already decrypted is not seen by poll.
    const bool gepuffert = !v->puffer.empty() || (v->ssl && SSL_pending(v->ssl) > 0);
    if (!gepuffert && ::poll(&f, 1, NACHFOLGE_WARTEN_MS) <= 0) {
      zurueck(std::move(v));
      return std::nullopt;
    }
    {
      std::lock_guard<std::mutex> l(mx_);
      if (ende_) return std::nullopt;  // no new requests after a stop: closed like the reader's idle ones
    }
    switch (bedienen(*v)) {
      case Lage::fertig: return anfrage_aus(*v);
      case Lage::warten: zurueck(std::move(v)); return std::nullopt;
      case Lage::schliessen: return std::nullopt;
    }
    return std::nullopt;
  }

  void arbeiten() {
    for (;;) {
      std::pair<std::unique_ptr<Verbindung>, std::string> auftrag;
      {
        std::unique_lock<std::mutex> l(mx_);
        wartende_.fetch_add(1, std::memory_order_relaxed);
        cv_.wait(l, [this] { return ende_ || !arbeit_.empty(); });
        wartende_.fetch_sub(1, std::memory_order_relaxed);
        if (arbeit_.empty()) return;  // only at the end
        auftrag = std::move(arbeit_.front());
        arbeit_.pop_front();
      }
      auto& v = auftrag.first;
      std::optional<std::string> anfrage = std::move(auftrag.second);
      while (anfrage) {
        bool schliessen;
        {
          std::lock_guard<std::mutex> l(mx_);
          schliessen = ende_;
        }
        bool offen_lassen = bearbeiten_(*v, std::move(*anfrage), schliessen);
        if (!offen_lassen) break;  // closed with the connection object
        v->erstes_byte = false;
        v->frist = Uhr::now() + g_.ruhe_frist;
        anfrage = nachfolger(v);
      }
    }
  }

  Grenzen g_;
  SSL_CTX* tls_;
  Bearbeiten bearbeiten_;
  int wecker_ = -1;
  std::mutex mx_;
  std::condition_variable cv_;
  bool ende_ = false;
  std::atomic<int> wartende_{0};  // workers waiting for work
  // Connections served and being turned away; declared before every place
  // that holds connections, so it outlives them.
  std::atomic<int> offen_{0};
  std::atomic<int> abweisend_{0};
  std::atomic<int> verdraengen_{0};  // connections let in beyond the limit, not yet made room for
  static constexpr int LOKAL_EXTRA = 8;
  std::vector<std::unique_ptr<Verbindung>> eingang_;
  std::deque<std::pair<std::unique_ptr<Verbindung>, std::string>> arbeit_;
  std::thread leser_;
  std::vector<std::thread> arbeiter_;
};

// The accept loop hands each new connection over at once; it waits for nothing.
class Sofort : public httplib::TaskQueue {
 public:
  explicit Sofort(std::function<void()> am_ende) : am_ende_(std::move(am_ende)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { am_ende_(); }

 private:
  std::function<void()> am_ende_;
};

// The library's server with the front in place of its own per-connection loop.
template <class Basis>
class MitVorderseite : public Basis {
 public:
  template <class... A>
  explicit MitVorderseite(A&&... a) : Basis(std::forward<A>(a)...) {}

  void vorbereiten(Grenzen g, int arbeiter) {
    g_ = g;
    this->new_task_queue = [this, arbeiter]() -> httplib::TaskQueue* {
      SSL_CTX* ctx = nullptr;
      if constexpr (std::is_same_v<Basis, httplib::SSLServer>) ctx = this->ssl_context();
      vorne_ = std::make_unique<Vorderseite>(g_, ctx, arbeiter, [this](Verbindung& v, std::string anfrage, bool schliessen) {
        return ausfuehren(v, std::move(anfrage), schliessen);
      });
      return new Sofort([this] { vorne_.reset(); });
    };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (vorne_) vorne_->aufnehmen(sock);
    else ::close(sock);
    return true;
  }

  bool ausfuehren(Verbindung& v, std::string anfrage, bool schliessen) {
    const bool gross = anfrage.size() > MAX_KLEINER_KOERPER;
    bool ok = false, angekommen = false, geschlossen = false;
    {
      Speicherstrom strom(v, std::move(anfrage), g_.koerper_pause);
      laufende_ablage = v.strom.get();
      ok = this->process_request(strom, schliessen, geschlossen, [&strom](httplib::Request& req) {
        strom.get_local_ip_and_port(req.local_addr, req.local_port);
      });
      laufende_ablage = nullptr;
      v.strom.reset();  // the temporary files of the upload go with the request
      angekommen = strom.leeren();
    }
    // A large body's copies (the request, the parsed body and its parts)
    // are freed by now; the allocator is asked to give their pages back, so
    // that a few large requests do not keep the process large.
    if (gross) ::malloc_trim(0);
    return ok && angekommen && !geschlossen && !schliessen;
  }

  Grenzen g_{};
  std::unique_ptr<Vorderseite> vorne_;
};

}  // namespace

struct HttpServer::Innen {
  std::unique_ptr<httplib::Server> svr;
  Handler bearbeiter;
  std::atomic<socket_t> sockel{INVALID_SOCKET};  // the socket of the last bind attempt
};

namespace {
// The library listens with a backlog of 5; a burst of new connections (a
// page load from several devices, a reconnecting client) would then lose
// SYNs and wait a second or more for the retransmission.
constexpr int WARTESCHLANGE = 1024;
}  // namespace

namespace {
// Uploads of a process that ended without cleaning up (killed mid-request).
void verwaiste_uploads_entfernen(const std::filesystem::path& ordner) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(ordner, ec), ende; !ec && it != ende; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind("hochladen-", 0) != 0) continue;
    const auto pid = std::atol(name.c_str() + 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::error_code e2;
    if (!std::filesystem::exists("/proc/" + std::to_string(pid), e2)) std::filesystem::remove(it->path(), e2);
  }
}
}  // namespace

Eingelesen einlesen(std::string_view bytes, std::size_t max_koerper) {
  Eingelesen aus;
  Verbindung v;
  v.handschlag = true;
  Grenzen g;
  g.max_koerper = max_koerper;
  v.puffer.assign(bytes);
  try {
    while (weiterlesen(v, g)) aus.anfragen.push_back(anfrage_aus(v));
  } catch (const Ablehnung& a) {
    aus.abgelehnt = a.status;
  }
  return aus;
}

int verbindungen_hoechstens(long descriptor_limit) {
  // No limit known, or one beyond what a poll loop over every connection
  // serves well: a few thousand.
  if (descriptor_limit <= 0 || descriptor_limit > 8192) descriptor_limit = 8192;
  const long reserve = 128 + 64;  // files of the program, and connections being turned away
  return static_cast<int>(std::max<long>(16, (descriptor_limit - reserve) / 2));
}

void koerpergrenze_setzen(const std::string& pfad, std::size_t bytes) {
  std::lock_guard<std::mutex> l(grenzen_sperre());
  pfadgrenzen()[pfad] = bytes;
}

void hochladen_streamen(const std::string& pfad, std::size_t datei_grenze) {
  std::lock_guard<std::mutex> l(grenzen_sperre());
  strompfade()[pfad] = datei_grenze;
}

HttpServer::HttpServer(Handler bearbeiter) : HttpServer(std::move(bearbeiter), Optionen{}) {}

HttpServer::HttpServer(Handler bearbeiter, Optionen opt) : innen_(std::make_unique<Innen>()) {
  innen_->bearbeiter = std::move(bearbeiter);
  int arbeiter = opt.arbeiter > 0 ? opt.arbeiter
                                  : static_cast<int>(std::max(64u, 4 * std::thread::hardware_concurrency()));
  auto ms = [](double s) { return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000)); };
  Grenzen grenzen;
  grenzen.max_koerper = opt.max_anfrage_bytes;
  grenzen.kopf_frist = ms(opt.kopf_frist_sekunden);
  grenzen.koerper_pause = ms(opt.koerper_pause_sekunden);
  grenzen.ruhe_frist = std::chrono::seconds(GNADENFRIST_SEKUNDEN);
  grenzen.anfrage_frist = ms(opt.anfrage_frist_sekunden);
  grenzen.upload_ordner = opt.upload_ordner;
  grenzen.max_hochladen = opt.max_hochladen_bytes;
  grenzen.darf_streamen = opt.darf_streamen;
  grenzen.vorpruefung = opt.vorpruefung;
  grenzen.max_verbindungen = opt.max_verbindungen;
  grenzen.reserve = std::max(0, opt.reserve_verbindungen);
  grenzen.min_koerper_rate = opt.min_koerper_bytes_je_sekunde;
  if (grenzen.max_verbindungen <= 0) {
    rlimit r{};
    grenzen.max_verbindungen =
        verbindungen_hoechstens(::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY
                                    ? static_cast<long>(std::min<rlim_t>(r.rlim_cur, LONG_MAX))
                                    : 0);
  }
  if (!opt.upload_ordner.empty()) verwaiste_uploads_entfernen(opt.upload_ordner);
  if (opt.tls_zertifikat && opt.tls_schluessel) {
    auto ssl = std::make_unique<MitVorderseite<httplib::SSLServer>>(opt.tls_zertifikat->c_str(),
                                                                    opt.tls_schluessel->c_str());
    if (!ssl->is_valid()) throw WebFehler("TLS-Zertifikat oder Schlüssel nicht lesbar: " + opt.tls_zertifikat->string());
    ssl->vorbereiten(grenzen, arbeiter);
    innen_->svr = std::move(ssl);
    tls_ = true;
  } else {
    auto plain = std::make_unique<MitVorderseite<httplib::Server>>();
    plain->vorbereiten(grenzen, arbeiter);
    innen_->svr = std::move(plain);
  }
  auto& svr = *innen_->svr;
  auto* innen_zeiger = innen_.get();
  svr.set_socket_options([innen_zeiger](socket_t sock) {
    sockel_optionen(sock);
    innen_zeiger->sockel = sock;
  });
  svr.set_payload_max_length(opt.max_anfrage_bytes);
  // Headers and body go out in separate writes; without this each answer
  // would wait for the client's delayed acknowledgement (about 40 ms).
  svr.set_tcp_nodelay(true);

  const bool tls = tls_;
  auto* innen = innen_.get();
  auto weiter = [innen, tls](const httplib::Request& req, httplib::Response& res) {
    // The library would compress by itself when the client accepts it; the
    // request chain decides that, so the library must not see the header.
    Request r = uebernehmen(req, tls);
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    auto antwort = innen->bearbeiter(r);
    // The upload's temporary files go before the answer is out.
    if (laufende_ablage) laufende_ablage->entfernen();
    zurueckgeben(std::move(antwort), res);
  };
  // Every path and method goes to the one handler; the route table is ours.
  svr.Get(".*", weiter);
  svr.Post(".*", weiter);
  svr.Put(".*", weiter);
  svr.Patch(".*", weiter);
  svr.Delete(".*", weiter);
  svr.Options(".*", weiter);

  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 413) {
      res.set_content(R"({"detail":"Die Anfrage ist zu groß."})", "application/json");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log()->error("Unerwarteter Fehler bei {} {}: {}", req.method, req.path, e.what());
    } catch (...) {
      log()->error("Unerwarteter Fehler bei {} {}", req.method, req.path);
    }
    res.status = 500;
    res.set_content(R"({"detail":"Das hat nicht geklappt."})", "application/json");
  });
}

HttpServer::~HttpServer() {
  stoppen();
  if (port_ >= 0 && !bedient_) {
    // The library closes its listening socket only from a running accept
    // loop: run it briefly so that a bound but never served port is freed.
    auto& svr = *innen_->svr;
    std::thread t([&svr] { svr.listen_after_bind(); });
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    svr.stop();
    t.join();
  }
}

bool HttpServer::binden(const std::string& host, int port) {
  if (port_ >= 0) throw WebFehler("Der Server ist schon gebunden.");
  auto& svr = *innen_->svr;
  if (port == 0) {
    int p = svr.bind_to_any_port(host);
    if (p <= 0) return false;
    port_ = p;
  } else {
    if (!svr.bind_to_port(host, port)) return false;
    port_ = port;
  }
  // Listening again on a listening socket only raises its backlog.
  if (innen_->sockel != INVALID_SOCKET) ::listen(innen_->sockel, WARTESCHLANGE);
  return true;
}

void HttpServer::bedienen() {
  if (port_ < 0) throw WebFehler("Der Server ist an keinen Port gebunden.");
  if (stop_) return;
  dienend_ = true;
  if (!stop_) {
    bedient_ = true;
    innen_->svr->listen_after_bind();
  }
  dienend_ = false;
}

void HttpServer::stoppen() {
  stop_ = true;
  auto& svr = *innen_->svr;
  // stop() only works once the accept loop runs; wait for it briefly when
  // bedienen() has begun but the loop has not started yet.
  for (int i = 0; i < 400; ++i) {
    if (svr.is_running()) {
      svr.stop();
      return;
    }
    if (!dienend_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace fendrel::web
