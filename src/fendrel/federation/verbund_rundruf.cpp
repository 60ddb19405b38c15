/*
 * Finds other installations over UDP with one background worker per process. Each pass of the
 * worker sends a frame if a question or the regular announcement is due, then listens for about a
 * second; incoming bytes pass through deute and land in a list keyed by kennung. The free
 * functions at the end reach the worker through a shared pointer behind a mutex, so they cope with
 * no worker at all: funde is then empty and suchen does nothing. Worker and callers share the
 * list, which has its own lock, and two atomic flags.
 */
#include "fendrel/federation/verbund_rundruf.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/federation/verbund.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::verbund_rundruf {

namespace {

auto log() { return logging_setup::get_logger("verbund.rundruf"); }

std::string klein(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Cuts to at most n code points.
std::string kuerzen(const std::string& s, std::size_t n) {
  std::size_t zeichen = 0, i = 0;
  for (; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only lead bytes are counted and the cut
    // falls before a lead byte. For "aüb" and n = 2 the loop stops at byte index 3 and keeps "aü"
    // whole.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (zeichen == n) break;
      ++zeichen;
    }
  }
  return s.substr(0, i);
}

// Serialising a string makes the JSON library check its encoding; it throws on invalid UTF-8, and
// that exception is the answer here.
bool gueltiges_utf8(std::string_view s) {
  try {
    util::Json j = std::string(s);
    (void)j.dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string Fund::ziel() const {
  if (!bereit || !port) return "";
  const auto h = adresse.find(':') != std::string::npos ? "[" + adresse + "]" : adresse;
  return "https://" + h + ":" + std::to_string(*port);
}

util::Json Fund::fuer_oberflaeche() const {
  util::Json j = util::Json::object();
  j["kennung"] = kennung;
  j["name"] = name;
  j["version"] = version;
  j["adresse"] = adresse;
  j["port"] = port ? util::Json(*port) : util::Json(nullptr);
  j["bereit"] = bereit;
  return j;
}

// Keeps one entry per kennung. A repeated frame replaces the whole entry, so a changed address,
// port or name takes effect and gesehen starts the expiry anew.
void Fundliste::merke(const Fund& f) {
  std::lock_guard lock(m_);
  auto it = std::find_if(funde_.begin(), funde_.end(), [&](const Fund& g) { return g.kennung == f.kennung; });
  if (it == funde_.end()) funde_.push_back(f);
  else *it = f;
}

// Reading also cleans up: entries not heard for more than VERFALL seconds are erased for good.
// With an announcement every 30 seconds and an expiry of 90, a device may lose two frames in a row
// and stay listed.
std::vector<Fund> Fundliste::alle(Zeit jetzt) {
  std::lock_guard lock(m_);
  funde_.erase(std::remove_if(funde_.begin(), funde_.end(),
                              [&](const Fund& f) { return jetzt - f.gesehen > std::chrono::seconds(VERFALL); }),
               funde_.end());
  // The sort works on a copy, so the stored order stays that of first arrival and the caller's
  // list needs no lock.
  auto liste = funde_;
  std::stable_sort(liste.begin(), liste.end(), [](const Fund& a, const Fund& b) { return klein(a.name) < klein(b.name); });
  return liste;
}

void Fundliste::leeren() {
  std::lock_guard lock(m_);
  funde_.clear();
}

std::optional<Fund> deute(std::string_view daten, const std::string& absender, Zeit jetzt) {
  // The size limit works together with the receive buffer in hoere, which is one byte larger: a
  // longer datagram arrives as 1025 bytes and is refused here instead of being parsed in truncated
  // form.
  if (daten.empty() || daten.size() > GROESSE || !gueltiges_utf8(daten)) return std::nullopt;
  util::Json j;
  try {
    j = util::loads(daten);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto p = j.find("fendrel");
  // The protocol number is compared as a double, so 1 and 1.0 both pass, while a missing, textual
  // or different value drops the frame.
  if (p == j.end() || !p->is_number() || p->is_boolean() || p->get<double>() != PROTOKOLL) return std::nullopt;
  auto k = j.find("kennung");
  if (k == j.end() || !k->is_string()) return std::nullopt;
  const auto kennung = k->get<std::string>();
  // The length is counted in bytes, unlike the name and version below, which are cut by code
  // points.
  if (kennung.size() < 4 || kennung.size() > 64) return std::nullopt;
  Fund f;
  f.kennung = kennung;
  auto n = j.find("name");
  f.name = n != j.end() && n->is_string() ? kuerzen(n->get<std::string>(), 80) : "";
  if (f.name.empty()) f.name = "fendrel";
  auto v = j.find("version");
  f.version = v != j.end() && v->is_string() ? kuerzen(v->get<std::string>(), 32) : "";
  f.adresse = absender;
  auto po = j.find("port");
  if (po != j.end() && po->is_number_integer()) {
    const auto wert = po->get<long long>();
    // A port outside 1 to 65535 does not reject the frame; it only stays unset, which also forces
    // bereit to false below.
    if (wert > 0 && wert < 65536) f.port = static_cast<int>(wert);
  }
  auto b = j.find("bereit");
  // Readiness needs a real true and a usable port, so for each parsed frame bereit implies that
  // port has a value.
  f.bereit = b != j.end() && b->is_boolean() && b->get<bool>() && f.port;
  auto fr = j.find("frage");
  f.frage = fr != j.end() && fr->is_boolean() && fr->get<bool>();
  f.gesehen = jetzt;
  return f;
}

std::string rahmen(const std::filesystem::path& data_dir, bool frage) {
  const auto ich = verbund::selbst(data_dir);
  const auto b = netz::aktuell();
  // Ready means that sharing is on, with TLS and a known port. Otherwise the frame still goes out,
  // but with a null port, so others see the device without getting an address to connect to.
  const bool bereit = b && b->frei() && b->tls && b->port;
  util::Json j = util::Json::object();
  j["fendrel"] = PROTOKOLL;
  j["kennung"] = ich.kennung;
  j["name"] = ich.name;
  j["version"] = std::string(bauinfo::VERSION);
  j["port"] = bereit ? util::Json(*b->port) : util::Json(nullptr);
  j["bereit"] = bereit;
  // The key is left out of ordinary frames; deute reads its absence as no question.
  if (frage) j["frage"] = true;
  util::JsonStyle stil;
  // Compact output with unescaped UTF-8 keeps the frame short, which matters because receivers
  // drop anything above GROESSE bytes.
  stil.compact = true;
  stil.ensure_ascii = false;
  return util::dumps(j, stil);
}

std::vector<Ziel> ziele_lesen(std::string_view text) {
  std::vector<Ziel> liste;
  std::vector<std::string> teile;
  std::size_t anfang = 0;
  while (anfang <= text.size()) {
    const auto komma = text.find(',', anfang);
    teile.emplace_back(text.substr(anfang, komma == std::string_view::npos ? std::string_view::npos : komma - anfang));
    if (komma == std::string_view::npos) break;
    anfang = komma + 1;
  }
  for (const auto& teil_roh : teile) {
    const auto teil = util::strip(teil_roh);
    const auto doppelpunkt = teil.rfind(':');
    if (doppelpunkt == std::string::npos) continue;
    const auto host = util::strip(teil.substr(0, doppelpunkt));
    const auto port = util::strip(teil.substr(doppelpunkt + 1));
    // At most five digits keeps std::stoi within int; 99999 gets through here and is refused by
    // the range check below.
    if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const int p = std::stoi(port);
    if (p <= 0 || p > 65535) continue;
    liste.push_back({host, p});
  }
  return liste;
}

// ---- the worker ------------------------------------------------------------------------

namespace {

// After starten the socket, the send times and the plain bool flags belong to the worker thread
// alone. Other threads may touch only liste, frage_, start_ and anhalten, and anhalten closes the
// socket only once the thread has been joined.
class Rundruf {
 public:
  Rundruf(std::filesystem::path data_dir, int port, std::optional<std::vector<Ziel>> ziele)
      : data_dir_(std::move(data_dir)), port_(port), ziele_(std::move(ziele)) {}
  // A worker still running when the program ends (a start path that never
  // reached the shutdown) is stopped here; it notices within one receive timeout.
  ~Rundruf() { anhalten(); }

  bool oeffnen() {
    sock_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock_ < 0) return false;
    // Address and port reuse let several processes on one machine bind the same discovery port;
    // sending to the broadcast address needs its own permission.
    int ja = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
#ifdef SO_REUSEPORT
    ::setsockopt(sock_, SOL_SOCKET, SO_REUSEPORT, &ja, sizeof ja);
#endif
    ::setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &ja, sizeof ja);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The error text is taken before schliessen, because close may overwrite errno.
      fehler_ = std::strerror(errno);
      schliessen();
      return false;
    }
    // Explicit targets replace group and broadcast, so the group is joined only without them.
    if (!ziele_) {
      ip_mreq m{};
      inet_pton(AF_INET, std::string(GRUPPE).c_str(), &m.imr_multiaddr);
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      // A TTL of 1 keeps multicast frames on the local network; routers do not pass them on.
      unsigned char ttl = 1;
      // A failure here is only logged, since broadcast and direct frames still work without the
      // group.
      if (::setsockopt(sock_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
          ::setsockopt(sock_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        log()->info("Rundruf ohne Multicast: {}", std::strerror(errno));
    }
    // The receive timeout is what lets the worker notice stopp_ on a quiet network; without it
    // recvfrom could block forever and anhalten would hang in join.
    timeval tv{1, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  void schliessen() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
  }

  void sende(const std::string& daten) {
    // The time is noted before sending, so a failed send also waits for the next interval instead
    // of being repeated in each pass.
    letzte_sendung_ = std::chrono::steady_clock::now();
    gesendet_ = true;
    if (sock_ < 0) return;
    std::vector<Ziel> ziele = ziele_ ? *ziele_ : std::vector<Ziel>{{std::string(GRUPPE), port_}, {"255.255.255.255", port_}};
    for (const auto& z : ziele) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(z.port));
      // Host names are not resolved, because inet_pton accepts only dotted IPv4 text; such a
      // target is skipped and the rest are still served.
      if (inet_pton(AF_INET, z.host.c_str(), &a.sin_addr) != 1) {
        log()->debug("Rundruf: Ziel {} ist keine IPv4-Adresse", z.host);
        continue;
      }
      if (::sendto(sock_, daten.data(), daten.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        log()->debug("Rundruf: Senden an {} gescheitert: {}", z.host, std::strerror(errno));
    }
  }

  void einmal() {
    // The frame is built anew in each pass, so a change of name, port or readiness reaches the
    // next announcement without a restart.
    const auto eigen = rahmen(data_dir_, false);
    if (eigene_kennung_.empty()) eigene_kennung_ = verbund::selbst(data_dir_).kennung;
    const auto jetzt = std::chrono::steady_clock::now();
    // The exchange takes the request and clears it in one step, so a call to suchen leads to one
    // question. A question also counts as an announcement, because sende restarts the interval.
    if (frage_.exchange(false)) sende(rahmen(data_dir_, true));
    else if (!gesendet_ || jetzt - letzte_sendung_ >= std::chrono::seconds(ABSTAND)) sende(eigen);
    hoere(eigen);
  }

  void hoere(const std::string& eigen) {
    const auto anfang = std::chrono::steady_clock::now();
    char buf[GROESSE + 1];
    while (!stopp_ && sock_ >= 0) {
      sockaddr_in von{};
      socklen_t n = sizeof von;
      const auto menge = ::recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&von), &n);
      // A quiet second ends up here through the receive timeout and hands control back to lauf;
      // other errors end the pass in the same way.
      if (menge < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        break;
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &von.sin_addr, text, sizeof text);
      auto f = deute(std::string_view(buf, static_cast<std::size_t>(menge)), text);
      // Multicast and broadcast also deliver the sender's own frames, which must not appear as a
      // found device.
      if (f && f->kennung != eigene_kennung_) {
        liste.merke(*f);
        const auto jetzt = std::chrono::steady_clock::now();
        // Many questions within ANTWORT_ABSTAND seconds share one answer, which goes to the usual
        // targets and not just to the asker. The answer carries no question flag, so answers never
        // trigger further answers.
        if (f->frage && (!geantwortet_ || jetzt - letzte_antwort_ >= std::chrono::seconds(ANTWORT_ABSTAND))) {
          letzte_antwort_ = jetzt;
          geantwortet_ = true;
          sende(eigen);
        }
      }
      // Under steady traffic the timeout never fires, so this limit ends the pass and lets einmal
      // send what is due.
      if (std::chrono::steady_clock::now() - anfang > std::chrono::seconds(1)) break;
    }
  }

  void lauf() {
    while (!stopp_) {
      try {
        einmal();
      } catch (const std::exception& e) {
        // Only the first failure is logged; the flag stays set for the life of the worker, so a
        // lasting fault does not fill the log.
        if (!gemeldet_) log()->warn("Rundruf: {}", e.what());
        gemeldet_ = true;
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return stopp_.load(); });
      }
    }
  }

  bool starten() {
    if (!oeffnen()) {
      log()->info("Rundruf aus: Port {} nicht verfügbar ({})", port_, fehler_);
      return false;
    }
    // Set before the thread starts and before starte publishes the worker, so readers in other
    // threads see a fixed value.
    start_ = std::chrono::steady_clock::now();
    faden_ = std::thread([this] {
      // Signals belong to the program's own watcher, never to this thread.
      sigset_t alle;
      sigfillset(&alle);
      pthread_sigmask(SIG_BLOCK, &alle, nullptr);
      lauf();
    });
    log()->info("Rundruf an auf Port {}", port_);
    return true;
  }

  // May run twice, from stoppe and again from the destructor: a joined thread is no longer
  // joinable and a closed socket is -1. The join comes before the close so that the worker never
  // uses a closed descriptor.
  void anhalten() {
    stopp_ = true;
    cv_.notify_all();
    if (faden_.joinable()) faden_.join();  // a pass notices within one receive timeout
    schliessen();
  }

  Fundliste liste;
  std::atomic<bool> frage_{false};
  Zeit start_{};

 private:
  std::filesystem::path data_dir_;
  int port_;
  std::optional<std::vector<Ziel>> ziele_;
  int sock_ = -1;
  std::string fehler_, eigene_kennung_;
  std::atomic<bool> stopp_{false};
  bool gesendet_ = false, geantwortet_ = false, gemeldet_ = false;
  Zeit letzte_sendung_{}, letzte_antwort_{};
  std::thread faden_;
  std::mutex m_;
  std::condition_variable cv_;
};

std::mutex& aktiv_sperre() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Rundruf>& aktiv() {
  static std::shared_ptr<Rundruf> r;
  return r;
}
// Hands out a copy of the pointer, so a worker stays alive for a caller that is still using it
// while stoppe removes it.
std::shared_ptr<Rundruf> aktiv_holen() {
  std::lock_guard lock(aktiv_sperre());
  return aktiv();
}

}  // namespace

bool starte(const std::filesystem::path& data_dir) {
  const char* aus = std::getenv("FENDREL_RUNDRUF_AUS");
  // Any non-empty value switches discovery off, even "0".
  if (aus && *aus) return false;
  std::lock_guard lock(aktiv_sperre());
  // A second call keeps the running worker and ignores its own data_dir.
  if (aktiv()) return true;
  int port = PORT;
  if (const char* p = std::getenv("FENDREL_RUNDRUF_PORT"); p && *p) {
    const std::string t = util::strip(p);
    if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos &&
        std::stoi(t) > 0 && std::stoi(t) < 65536)
      port = std::stoi(t);
    else
      log()->info("FENDREL_RUNDRUF_PORT ist keine Portnummer, es bleibt {}", PORT);
  }
  std::optional<std::vector<Ziel>> ziele;
  // A set variable without one usable entry gives an empty list, not the default: the worker then
  // listens but sends to nobody.
  if (const char* z = std::getenv("FENDREL_RUNDRUF_ZIELE"); z && *z) ziele = ziele_lesen(z);
  auto r = std::make_shared<Rundruf>(data_dir, port, std::move(ziele));
  if (!r->starten()) return false;
  aktiv() = std::move(r);
  return true;
}

void stoppe() {
  std::shared_ptr<Rundruf> r;
  {
    // The pointer is taken out under the lock, but the worker is stopped after it is released;
    // joining can take a while, and funde or laeuft would otherwise wait for it.
    std::lock_guard lock(aktiv_sperre());
    r = std::move(aktiv());
    aktiv().reset();
  }
  if (r) r->anhalten();
}

namespace {
std::atomic<bool>& ohne_freigabe() {
  static std::atomic<bool> aus{false};
  return aus;
}
}  // namespace

void ohne_freigabe_aus() {
  stoppe();
  ohne_freigabe() = true;
}

// Only leaves a request and returns at once. The worker sends the question in its next pass, and
// the answers show up later in funde.
void suchen() {
  if (auto r = aktiv_holen()) r->frage_ = true;
}

std::vector<Fund> funde() {
  auto r = aktiv_holen();
  return r ? r->liste.alle() : std::vector<Fund>{};
}

bool allein_im_netz() {
  auto r = aktiv_holen();
  if (!r) return ohne_freigabe().load();
  // Both conditions are needed: an empty list right after the start proves nothing yet. Reading
  // the list drops expired entries first, so a device that fell silent stops counting after
  // VERFALL seconds.
  return std::chrono::steady_clock::now() - r->start_ >= std::chrono::seconds(RUHE_SEKUNDEN) && r->liste.alle().empty();
}

std::optional<Fund> fund(const std::string& kennung) {
  for (auto& f : funde())
    if (f.kennung == kennung) return f;
  return std::nullopt;
}

bool laeuft() { return aktiv_holen() != nullptr; }

}  // namespace fendrel::verbund_rundruf
