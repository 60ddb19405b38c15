#include "fendrel/shell/starter.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/shell/fenster.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/hintergrund.hpp"

namespace fendrel::starter {

namespace {

auto log() { return logging_setup::get_logger("starter"); }

// After a quit the process ends at the latest this long afterwards, even
// when a worker thread blocks in a native call.
constexpr auto FRIST = std::chrono::seconds(15);

// Until the command-line frame installs itself, every verb is unknown.
int ohne_befehlszeile(const std::vector<std::string>& args) {
  std::cerr << "fendrel: unbekannter Befehl: " << args.front() << "\n";
  return 2;
}

Befehlszeile& befehlszeile() {
  static Befehlszeile b = ohne_befehlszeile;
  return b;
}

void zeile(std::string_view text) {
  std::cout << text << std::endl;
}

double jetzt_sekunden() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t curl_schreiben(char* p, size_t size, size_t n, void* ziel) {
  auto* s = static_cast<std::string*>(ziel);
  if (s->size() > 1'000'000) return 0;  // an answer this large is not ours
  s->append(p, size * n);
  return size * n;
}

// A small request to a local instance; nullopt on any failure.
std::optional<std::pair<long, std::string>> anfrage(const std::string& url, bool post, double zeitlimit) {
  static std::once_flag einmal;
  std::call_once(einmal, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return std::nullopt;
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(zeitlimit * 1000));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl_schreiben);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }
  auto rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::nullopt;
  return std::make_pair(status, std::move(body));
}

std::optional<util::Json> json_objekt(const std::string& text) {
  try {
    auto j = util::Json::parse(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<long long> als_ganzzahl(const util::Json& j) {
  if (j.is_number_integer()) return j.get<long long>();
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isfinite(d)) return static_cast<long long>(d);
  }
  if (j.is_string()) {
    try {
      std::size_t pos = 0;
      auto s = j.get<std::string>();
      long long v = std::stoll(s, &pos);
      if (pos == s.size()) return v;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

bool prozess_lebt(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }


// The quit: the first signal starts the watchdog and stops the servers.
class Ablauf {
 public:
  void starten() {
    bool erwartet = false;
    if (!gestartet_.compare_exchange_strong(erwartet, true)) return;
    std::thread([] {
      std::this_thread::sleep_for(FRIST);
      std::fflush(nullptr);
      ::_exit(0);
    }).detach();
  }

 private:
  std::atomic<bool> gestartet_{false};
};

// Waits for SIGINT and SIGTERM on its own thread while they are blocked
// everywhere else, and then runs the quit.
class Signalwache {
 public:
  explicit Signalwache(std::function<void()> beim_signal) : beim_signal_(std::move(beim_signal)) {
    sigemptyset(&menge_);
    sigaddset(&menge_, SIGINT);
    sigaddset(&menge_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &menge_, &vorher_);
    faden_ = std::thread([this] {
      timespec warte{0, 200'000'000};
      while (!ende_) {
        int sig = sigtimedwait(&menge_, nullptr, &warte);
        if (sig == SIGINT || sig == SIGTERM) beim_signal_();
      }
    });
  }
  ~Signalwache() {
    ende_ = true;
    faden_.join();
    pthread_sigmask(SIG_SETMASK, &vorher_, nullptr);
  }

 private:
  std::function<void()> beim_signal_;
  sigset_t menge_{};
  sigset_t vorher_{};
  std::atomic<bool> ende_{false};
  std::thread faden_;
};

}  // namespace

void befehlszeile_setzen(Befehlszeile b) { befehlszeile() = b ? std::move(b) : ohne_befehlszeile; }

// --- ports --------------------------------------------------------------------

std::vector<int> port_kandidaten(std::optional<int> wunsch) {
  std::vector<int> k;
  if (wunsch && *wunsch != 0) k.push_back(*wunsch);
  for (int p = PORT_ERSTER; p <= PORT_LETZTER; ++p) k.push_back(p);
  return k;
}

namespace {
// A fresh IPv4 stream socket bound to host:port with address reuse for
// TIME_WAIT only; -1 when binding fails (errno set).
int sockel_binden(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int ja = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(s);
    errno = e;
    return -1;
  }
  return s;
}
}  // namespace

int freier_port(std::optional<int> wunsch, const std::string& host) {
  for (int p : port_kandidaten(wunsch)) {
    if (p < 0 || p > 65535) continue;
    int s = sockel_binden(host, p);
    if (s >= 0) {
      ::close(s);
      return p;
    }
  }
  int s = sockel_binden(host, 0);
  if (s < 0) throw web::WebFehler(std::strerror(errno));
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

std::optional<int> port_nehmen(web::HttpServer& server, std::optional<int> wunsch, const std::string& host,
                               std::string* fehler) {
  for (int p : port_kandidaten(wunsch)) {
    if (p < 0 || p > 65535) continue;
    if (server.binden(host, p)) return p;
  }
  errno = 0;
  if (server.binden(host, 0)) return server.port();
  if (fehler) *fehler = errno ? std::strerror(errno) : "kein Port frei";
  return std::nullopt;
}

// --- messages and console --------------------------------------------------------

std::string umzug_laeuft_text() {
  return i18n::gettext(
      "Für diesen Datenordner läuft schon ein fendrel, oder er zieht gerade um. Bitte versuchen Sie es gleich "
      "noch einmal.");
}

void melde(std::string_view text, bool /*auskunft*/) {
  // On Linux the printed line is all; no dialog.
  zeile(text);
}

void stille_ausgabe(const fs::path& data_dir) {
  bool out = ::fcntl(1, F_GETFD) != -1;
  bool err = ::fcntl(2, F_GETFD) != -1;
  if (out && err) return;
  std::error_code ec;
  fs::create_directories(data_dir / "logs", ec);
  int fd = ::open((data_dir / "logs" / "start.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (!out) ::dup2(fd, 1);
  if (!err) ::dup2(fd, 2);
  if (fd > 2) ::close(fd);
}

// --- the instance mark ------------------------------------------------------------

std::optional<util::Json> marke(const fs::path& data_dir) {
  auto text = util::try_read_file(data_dir / "laeuft.json");
  if (!text) return std::nullopt;
  return json_objekt(*text);
}

void merke(const fs::path& data_dir, int port, std::string_view schema) {
  util::Json j = util::Json::object();
  j["port"] = port;
  j["schema"] = std::string(schema);
  j["pid"] = static_cast<long long>(::getpid());
  j["seit"] = jetzt_sekunden();
  j["version"] = std::string(bauinfo::VERSION);
  util::write_atomic(data_dir / "laeuft.json", util::dumps(j) + "\n");
}

void vergiss(const fs::path& data_dir, const std::optional<util::Json>& nur_wenn) {
  std::error_code ec;
  if (nur_wenn) {
    auto jetzt = marke(data_dir);
    if (!jetzt) return;
    for (const char* k : {"pid", "port", "seit"}) {
      auto a = jetzt->contains(k) ? (*jetzt)[k] : util::Json();
      auto b = nur_wenn->contains(k) ? (*nur_wenn)[k] : util::Json();
      if (a != b) return;
    }
  }
  fs::remove(data_dir / "laeuft.json", ec);
}

bool probe(const std::string& basis, double zeitlimit) {
  auto antwort = anfrage(basis + "gesundheit", false, zeitlimit);
  if (!antwort || antwort->first != 200) return false;
  auto j = json_objekt(antwort->second);
  return j && j->contains("status") && (*j)["status"] == "ok";
}

namespace {
std::optional<std::string> basis_von(const util::Json& mark) {
  if (!mark.contains("port")) return std::nullopt;
  auto port = als_ganzzahl(mark["port"]);
  if (!port) return std::nullopt;
  std::string schema = mark.contains("schema") && mark["schema"].is_string() ? mark["schema"].get<std::string>() : "http";
  return schema + "://127.0.0.1:" + std::to_string(*port) + "/";
}
}  // namespace

std::optional<std::string> laufende_instanz(const fs::path& data_dir, const Probe& pruefe) {
  auto mark = marke(data_dir);
  if (!mark) return std::nullopt;
  auto basis = basis_von(*mark);
  if (!basis) return std::nullopt;
  if (pruefe ? pruefe(*basis) : probe(*basis)) return basis;
  long pid = mark->contains("pid") ? als_ganzzahl((*mark)["pid"]).value_or(0) : 0;
  // A living process of this program that does not answer yet is starting or busy.
  if (pid != 0 && fendrel_prozess(pid)) return std::nullopt;
  vergiss(data_dir, mark);
  return std::nullopt;
}

namespace {
std::vector<long> versionstupel(std::string_view v) {
  std::vector<long> t;
  std::size_t i = 0;
  while (true) {
    auto j = v.find('.', i);
    auto teil = v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    long n = 0;
    for (char c : teil) {
      if (c < '0' || c > '9') break;
      n = n * 10 + (c - '0');
    }
    t.push_back(n);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return t;
}
}  // namespace

bool ist_aelter(std::string_view alt, std::string_view neu) { return versionstupel(alt) < versionstupel(neu); }

bool ist_aelter(const std::optional<util::Json>& mark) {
  if (!mark) return false;
  std::string alt = mark->contains("version") && (*mark)["version"].is_string()
                        ? (*mark)["version"].get<std::string>()
                        : "0";
  return ist_aelter(alt, bauinfo::VERSION);
}

bool fendrel_prozess(long pid) {
  if (pid <= 0) return false;
  auto comm = util::try_read_file("/proc/" + std::to_string(pid) + "/comm");
  auto cmdline = util::try_read_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!comm && !cmdline) return false;
  std::string text = comm.value_or("");
  for (char c : cmdline.value_or("")) text += c == '\0' ? ' ' : c;
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("fendrel") != std::string::npos;
}

bool loese_ab(const fs::path& data_dir, const util::Json& mark, double warten) {
  long pid = mark.contains("pid") ? als_ganzzahl(mark["pid"]).value_or(0) : 0;
  bool prozess = pid > 0 && fendrel_prozess(pid);
  if (prozess && ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) prozess = false;
  auto basis = basis_von(mark).value_or("http://127.0.0.1:0/");
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(warten);
  while (true) {
    bool antwortet = probe(basis, 1.0);
    bool lebt = prozess && prozess_lebt(pid);
    if (!antwortet && !lebt) break;
    if (std::chrono::steady_clock::now() >= ende) {
      if (prozess) ::kill(static_cast<pid_t>(pid), SIGKILL);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  vergiss(data_dir, mark);
  return true;
}

bool bitte_nach_vorn(const std::string& basis, double zeitlimit) {
  auto antwort = anfrage(basis + "fenster/zeigen", true, zeitlimit);
  if (!antwort) return false;
  auto j = json_objekt(antwort->second);
  return j && j->contains("gezeigt") && (*j)["gezeigt"] == true;
}

bool warte_bereit(const std::string& basis) {
  for (int i = 0; i < 100; ++i) {
    if (probe(basis, 1.0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool oeffne_fenster(const std::string& adresse, const fs::path& data_dir) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return false;
  try {
    fenster::oeffne(adresse, data_dir);
    return true;
  } catch (const std::exception& e) {
    log()->debug("Fenster nicht geöffnet: {}", e.what());
  }
  return false;
}

// --- moving the data folder at start --------------------------------------------------

fs::path umzug_beim_start(const fs::path& data_dir, bool uebernehmen) {
  if (!datenordner::offener_umzug()) {
    datenordner::gleiche_weiterleitung_ab();
    return data_dir;
  }
  auto laufend = laufende_instanz(data_dir);
  std::optional<util::Json> mark = laufend ? marke(data_dir) : std::nullopt;
  if (laufend && !uebernehmen && !ist_aelter(mark)) return data_dir;
  if (laufend && mark) loese_ab(data_dir, *mark);
  datenordner::Ordnersperre sperre(data_dir);
  if (!sperre.nehmen(laufend ? 15.0 : 0.0)) return data_dir;
  std::optional<std::string> satz;
  try {
    if (datenordner::umzug_kann_gelingen()) {
      // The program's own model service would hold files of the folder open;
      // it does not exist in this build, so there is nothing to stop.
      satz = datenordner::fuehre_umzug_aus();
    }
  } catch (...) {
    sperre.freigeben();
    throw;
  }
  sperre.freigeben();
  if (satz) zeile(*satz);
  return config::resolve_data_dir();
}

// --- the start -------------------------------------------------------------------------

int starte(const fs::path& data_dir, datenordner::Ordnersperre& sperre, bool leise, bool uebernehmen) {
  // 1. The folder is busy when its lock is held and nobody answers on it.
  if (!sperre.nehmen(0) && !laufende_instanz(data_dir)) {
    if (leise) zeile(umzug_laeuft_text());
    else melde(umzug_laeuft_text());
    return 0;
  }
  // 2. A pending move whose source is gone.
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && datenordner::offener_umzug()) {
    auto f = datenordner::umzugsfehler();
    melde(f ? f->text : data_dir.string());
    return 1;
  }
  // 3.
  fs::create_directories(data_dir, ec);
  stille_ausgabe(data_dir);
  // 4.-5. Another instance on this folder.
  auto vorher = marke(data_dir);
  auto laufend = laufende_instanz(data_dir);
  std::optional<util::Json> alt;
  bool abloesen = false;
  if (laufend) {
    alt = marke(data_dir);
    if (!alt || (!uebernehmen && !ist_aelter(alt))) {
      if (!leise && !bitte_nach_vorn(*laufend) && !oeffne_fenster(*laufend, data_dir))
        zeile("fendrel läuft schon: " + *laufend);
      return 0;
    }
    abloesen = true;
  }
  // 6.
  auto settings = config::load_settings(data_dir);
  settings.data_dir = data_dir;
  settings.ensure_dirs();
  logging_setup::setup_logging(settings.logs_dir());
  // 8. Where to listen.
  auto bindung = netz::bindung(settings, data_dir);
  for (const auto& h : bindung.hinweise) zeile(h + " fendrel hört deshalb nur auf diesem Rechner.");
  // 9. The port, bound by the server before anything else can take it.
  web::App* app_zeiger = nullptr;
  auto bearbeiter = [&app_zeiger](web::Request& r) { return app_zeiger->bearbeiten(r); };
  web::HttpServer::Optionen optionen;
  if (bindung.tls) {
    auto [pem, schluessel] = netz::tls_paare(data_dir);
    optionen.tls_zertifikat = pem;
    optionen.tls_schluessel = schluessel;
  }
  std::unique_ptr<web::HttpServer> server;
  try {
    server = std::make_unique<web::HttpServer>(bearbeiter, optionen);
  } catch (const std::exception& e) {
    zeile("fendrel kann auf " + bindung.host + " nicht hören, der Start bleibt aus: " + e.what());
    return 1;
  }
  std::string fehler;
  auto port = port_nehmen(*server, static_cast<int>(settings.netz.port()), bindung.host, &fehler);
  if (!port) {
    zeile("fendrel kann auf " + bindung.host + " nicht hören, der Start bleibt aus: " + fehler);
    return 1;
  }
  // 10.-11.
  bindung.port = *port;
  netz::aktuell_setzen(bindung);
  int fenster_port = bindung.tls ? freier_port(*port + 1, "127.0.0.1") : *port;
  bindung.fenster_port = fenster_port;
  netz::aktuell_setzen(bindung);
  // 13.
  const std::string lokal = "http://127.0.0.1:" + std::to_string(fenster_port) + "/";
  // 15. Take over the older instance; our port is already bound.
  if (abloesen) {
    if (uebernehmen) {
      zeile("fendrel startet neu und löst den laufenden Betrieb ab");
    } else {
      std::string v = alt && alt->contains("version") && (*alt)["version"].is_string()
                          ? (*alt)["version"].get<std::string>()
                          : "von früher";
      zeile("fendrel " + v + " läuft noch, " + std::string(bauinfo::VERSION) + " übernimmt");
    }
    loese_ab(data_dir, *alt);
  }
  // 16.
  if (!sperre.nehmen(15.0)) {
    zeile(umzug_laeuft_text());
    return 1;
  }
  // 18.-19.
  Ablauf ablauf;
  auto app = web::create_app(data_dir);
  app_zeiger = app.get();
  // Background work: runs started without a click, and the scheduler loop
  // for as long as the server serves.
  if (!laufsteuerung::eingerichtet()) laufsteuerung::einrichten(data_dir, scheduler::lauf_starter(data_dir));
  app->aufgabe_hinzufuegen("scheduler", [data_dir](const web::StopEvent& halt) {
    scheduler::Planer planer(data_dir, web::hintergrundjobs());
    planer.schleife([&halt](std::chrono::milliseconds d) { return halt.wait_for(d); });
  });
  // 21. With TLS the local window gets a plain server on 127.0.0.1 (no lifespan).
  std::unique_ptr<web::HttpServer> neben;
  if (bindung.tls) {
    neben = std::make_unique<web::HttpServer>(bearbeiter);
    if (!neben->binden("127.0.0.1", fenster_port)) {
      zeile("fendrel kann auf 127.0.0.1 nicht hören, der Start bleibt aus: Port " + std::to_string(fenster_port));
      return 1;
    }
  }
  // 22. The mark, read back so that only this instance's mark is removed at the end.
  merke(data_dir, fenster_port, "http");
  auto eigene_marke = marke(data_dir);
  fs::remove(data_dir / "neustart.json", ec);
  // Quit signals are taken from here on: a signal that arrives right after
  // the address is printed must stop the server, not kill the process.
  std::optional<Signalwache> wache;
  wache.emplace([&] {
    ablauf.starten();
    server->stoppen();
    if (neben) neben->stoppen();
  });
  // 24. The window, once the server answers.
  if (!leise) {
    std::thread([lokal, data_dir] {
      if (warte_bereit(lokal)) oeffne_fenster(lokal, data_dir);
    }).detach();
  }
  // 25.
  zeile("fendrel läuft: " + lokal);
  if (bindung.tls) zeile("im Netz: " + bindung.schema() + " auf Port " + std::to_string(*port));
  // 26. Serve on this thread until a quit signal.
  std::exception_ptr fehler_beim_dienen;
  {
    std::thread neben_faden;
    if (neben) neben_faden = std::thread([&] { neben->bedienen(); });
    try {
      app->lebenszeit_beginnen();
      server->bedienen();
    } catch (...) {
      fehler_beim_dienen = std::current_exception();
    }
    app->lebenszeit_beenden();
    if (neben) {
      neben->stoppen();
      neben_faden.join();
    }
  }
  wache.reset();
  // 27.
  vergiss(data_dir, eigene_marke);
  if (fehler_beim_dienen) std::rethrow_exception(fehler_beim_dienen);
  return 0;
}

int main(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() != LEISE && args.front() != UEBERNEHMEN) return befehlszeile()(args);
  bool leise = false, uebernehmen = false;
  for (const auto& a : args) {
    if (a == LEISE) leise = true;
    if (a == UEBERNEHMEN) uebernehmen = true;
  }
  const char* env = std::getenv("FENDREL_DATA_DIR");
  bool benannt = env && *env;
  auto data_dir = config::resolve_data_dir(benannt ? std::optional<std::string>(env) : std::nullopt);
  // A folder named explicitly means that folder and no move.
  if (!benannt) data_dir = umzug_beim_start(data_dir, uebernehmen);
  datenordner::Ordnersperre sperre(data_dir);
  int rc = 1;
  try {
    rc = starte(data_dir, sperre, leise, uebernehmen);
  } catch (...) {
    sperre.freigeben();
    throw;
  }
  sperre.freigeben();
  return rc;
}

}  // namespace fendrel::starter
