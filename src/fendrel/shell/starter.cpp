#include "fendrel/shell/starter.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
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
#include <sstream>
#include <algorithm>
#include <thread>

#include "fendrel/core/bauinfo.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/federation/heimzertifikat.hpp"
#include "fendrel/federation/netz.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/core/beenden.hpp"
#include "fendrel/run/laufsteuerung.hpp"
#include "fendrel/run/scheduler.hpp"
#include "fendrel/shell/fenster.hpp"
#include "fendrel/shell/notify.hpp"
#include "fendrel/federation/verbund_rundruf.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/http.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/betriebslage.hpp"
#include "fendrel/web/hintergrund.hpp"
#include "fendrel/util/systemfehler.hpp"

extern char** environ;

namespace fendrel::starter {

namespace {

auto log() { return logging_setup::get_logger("starter"); }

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

// A small request to a local instance; nullopt on any failure.
std::optional<std::pair<long, std::string>> anfrage(const std::string& url, bool post, double zeitlimit) {
  util::http::Anfrage a;
  a.url = url;
  a.post = post;
  a.zeitlimit_sekunden = zeitlimit;
  a.ohne_proxy = "*";
  a.max_antwort_bytes = 1'000'000;  // an answer this large is not ours
  try {
    auto antwort = util::http::senden(a);
    return std::make_pair(antwort.status, std::move(antwort.body));
  } catch (const util::http::HttpFehler&) {
    return std::nullopt;
  }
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


// Waits for SIGINT and SIGTERM on its own thread while they are blocked
// everywhere else, and then runs the quit.
class Signalwache {
 public:
  explicit Signalwache(std::function<void(int)> beim_signal) : beim_signal_(std::move(beim_signal)) {
    sigemptyset(&menge_);
    sigaddset(&menge_, SIGINT);
    sigaddset(&menge_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &menge_, &vorher_);
    faden_ = std::thread([this] {
      timespec warte{0, 200'000'000};
      while (!ende_) {
        int sig = sigtimedwait(&menge_, nullptr, &warte);
        if (sig == SIGINT || sig == SIGTERM) beim_signal_(sig);
      }
    });
  }
  ~Signalwache() {
    ende_ = true;
    faden_.join();
    pthread_sigmask(SIG_SETMASK, &vorher_, nullptr);
  }

 private:
  std::function<void(int)> beim_signal_;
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
// Background work of a serving program: runs started without a click, and
// the scheduler loop for as long as the server serves.
void hintergrund_einrichten(web::App& app, const fs::path& data_dir) {
  if (!laufsteuerung::eingerichtet()) laufsteuerung::einrichten(data_dir, scheduler::lauf_starter(data_dir));
  app.aufgabe_hinzufuegen("scheduler", [data_dir](const web::StopEvent& halt) {
    scheduler::Planer planer(data_dir, web::hintergrundjobs());
    planer.schleife([&halt](std::chrono::milliseconds d) { return halt.wait_for(d); });
  });
  // The equipment setup at start (the hourly update step is the scheduler's).
  web::betriebsaufgaben(app);
  // Once an hour, while sharing is on, the home-network certificate is
  // fetched or renewed when due; a failure waits for the next hour.
  app.aufgabe_hinzufuegen("heimzertifikat", [data_dir](const web::StopEvent& halt) {
    while (!halt.wait_for(std::chrono::hours(1))) {
      try {
        auto s = config::load_settings(data_dir);
        auto e = heimzertifikat::sorge_dafuer(s, data_dir);
        if (!e.geholt && !e.grund.empty()) logging_setup::get_logger("heimzertifikat")->debug("{}", e.grund);
      } catch (const std::exception& e) {
        logging_setup::get_logger("heimzertifikat")->debug("Heimzertifikat nicht erneuert: {}", e.what());
      }
    }
  });
}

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
  if (s < 0) throw web::WebFehler(systemfehler(errno));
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
  if (fehler) *fehler = errno ? systemfehler(errno) : "kein Port frei";
  return std::nullopt;
}

// --- messages and console --------------------------------------------------------

std::string umzug_laeuft_text() {
  return i18n::gettext(
      "Für diesen Datenordner läuft schon ein fendrel, oder er zieht gerade um. Bitte versuchen Sie es gleich "
      "noch einmal.");
}

void melde(std::string_view text, bool /*auskunft*/) {
  zeile(text);
  // Started from the desktop (a file manager's entry, the login) nobody
  // reads the printed line: the desktop's notice says it instead.
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (::isatty(1) == 1 || ((!display || !*display) && (!wayland || !*wayland))) return;
  if (!notify::send("fendrel", std::string(text))) zeile("Meldung nicht angezeigt: kein Benachrichtigungsdienst");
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

namespace {

const std::string_view GELOESCHT = " (deleted)";

// The executable of a process; a file replaced since its start (an update)
// keeps its old path.
std::optional<std::string> programm_von(const std::string& proc) {
  std::error_code ec;
  auto p = fs::read_symlink(proc + "/exe", ec);
  if (ec) return std::nullopt;
  auto s = p.string();
  if (s.size() > GELOESCHT.size() && s.compare(s.size() - GELOESCHT.size(), GELOESCHT.size(), GELOESCHT) == 0)
    s.resize(s.size() - GELOESCHT.size());
  return s;
}

// The inodes of the TCP sockets that listen on this port (IPv4 and IPv6).
std::vector<std::string> lauschende_sockel(int port) {
  std::vector<std::string> inodes;
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* tabelle : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = util::try_read_file(tabelle);
    if (!text) continue;
    std::istringstream zeilen(*text);
    std::string zeile;
    std::getline(zeilen, zeile);  // header
    while (std::getline(zeilen, zeile)) {
      std::istringstream f(zeile);
      std::string sl, lokal, fern, st, tx, tr, retr, uid, timeout, inode;
      if (!(f >> sl >> lokal >> fern >> st >> tx >> tr >> retr >> uid >> timeout >> inode)) continue;
      auto doppel = lokal.rfind(':');
      if (st != "0A" || doppel == std::string::npos || lokal.substr(doppel) != hex) continue;  // 0A: LISTEN
      inodes.push_back("socket:[" + inode + "]");
    }
  }
  return inodes;
}

}  // namespace

fs::path eigene_programmdatei() {
  auto p = programm_von("/proc/self");
  return p ? fs::path(*p) : fs::path();
}

bool fendrel_prozess(long pid, const fs::path& programm) {
  if (pid <= 0 || programm.empty()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto exe = programm_von(proc);
  if (!exe) return false;  // gone, a zombie, or not ours to inspect
  if (*exe == programm.string()) return true;
  struct stat a {}, b {};
  return ::stat((proc + "/exe").c_str(), &a) == 0 && ::stat(programm.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool haelt_port(long pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return false;
  auto inodes = lauschende_sockel(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), ende; !ec && it != ende;
       it.increment(ec)) {
    auto ziel = fs::read_symlink(it->path(), ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (std::find(inodes.begin(), inodes.end(), ziel.string()) != inodes.end()) return true;
  }
  return false;
}

std::optional<util::Json> gesundheit_von(const std::string& basis, double zeitlimit) {
  auto antwort = anfrage(basis + "gesundheit", false, zeitlimit);
  if (!antwort || antwort->first != 200) return std::nullopt;
  return json_objekt(antwort->second);
}

std::optional<long> instanz_prozess(const fs::path& data_dir, const util::Json& mark) {
  long pid = mark.contains("pid") ? als_ganzzahl(mark["pid"]).value_or(0) : 0;
  auto port = mark.contains("port") ? als_ganzzahl(mark["port"]) : std::nullopt;
  auto basis = basis_von(mark);
  if (pid <= 0 || !port || !basis || !fendrel_prozess(pid)) return std::nullopt;
  auto g = gesundheit_von(*basis, 1.5);
  if (!g || !g->contains("instanz") || (*g)["instanz"] != web::instanz_id(data_dir)) return std::nullopt;
  if (!haelt_port(pid, static_cast<int>(*port))) return std::nullopt;
  return pid;
}

bool loese_ab(const fs::path& data_dir, const util::Json& mark, double warten) {
  // Only a process proven to be this folder's instance is ever signalled:
  // our own executable, holding the mark's port, answering there with this
  // folder's instance id. A process id may long since belong to another
  // program (an editor on a data file, say).
  auto pid = instanz_prozess(data_dir, mark);
  bool prozess = pid && ::kill(static_cast<pid_t>(*pid), SIGTERM) == 0;
  auto basis = basis_von(mark).value_or("http://127.0.0.1:0/");
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(warten);
  while (true) {
    bool antwortet = probe(basis, 1.0);
    bool lebt = prozess && prozess_lebt(*pid) && fendrel_prozess(*pid);
    if (!antwortet && !lebt) break;
    if (std::chrono::steady_clock::now() >= ende) {
      if (prozess && fendrel_prozess(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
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

// --- the program's own model service, old bundles, discovery --------------------------

std::vector<long> eigene_modelldienste(const fs::path& data_dir) {
  std::vector<long> gefunden;
  std::error_code ec;
  auto ordner = fs::weakly_canonical(data_dir / "ollama", ec);
  if (ec || !fs::is_directory(ordner, ec)) return gefunden;
  const std::string wurzel = ordner.string() + "/";
  for (fs::directory_iterator it("/proc", ec), ende; !ec && it != ende; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes whose path cannot be read are skipped; a model service the
    // user started from elsewhere is never touched.
    auto exe = programm_von(it->path().string());
    if (exe && exe->compare(0, wurzel.size(), wurzel) == 0) gefunden.push_back(std::stol(name));
  }
  return gefunden;
}

void beende_eigenes_ollama(const fs::path& data_dir, double warten) {
  auto pids = eigene_modelldienste(data_dir);
  if (pids.empty()) return;
  for (long p : pids) ::kill(static_cast<pid_t>(p), SIGTERM);
  auto ende = std::chrono::steady_clock::now() + std::chrono::duration<double>(warten);
  auto laufend = [&] {
    std::vector<long> noch;
    for (long p : pids)
      if (prozess_lebt(p) && util::try_read_file("/proc/" + std::to_string(p) + "/cmdline")) noch.push_back(p);
    return noch;
  };
  while (!laufend().empty() && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (long p : laufend()) ::kill(static_cast<pid_t>(p), SIGKILL);
}

bool aufraeumen_alt() {
  // The folder left by a self-replacement lies beside an application
  // bundle; an executable on Linux has no bundle, so there is none.
  return false;
}

// Discovery answers on the home network, so it runs only while this
// device serves it (sharing on); with sharing off no port of it listens.
bool rundruf_starten(const fs::path& data_dir, const netz::Bindung& bindung) {
  if (!bindung.frei()) {
    verbund_rundruf::ohne_freigabe_aus();
    log()->info("Rundruf aus: keine Freigabe im Heimnetz");
    return false;
  }
  try {
    return verbund_rundruf::starte(data_dir);
  } catch (const std::exception& e) {
    // Discovery never stops the start; typing an address remains.
    log()->info("Rundruf aus: {}", e.what());
    return false;
  }
}

// --- restart ---------------------------------------------------------------------------------

std::optional<std::vector<std::string>> neustartbefehl() {
  auto exe = eigene_programmdatei();
  if (exe.empty()) return std::nullopt;
  // Started from the source tree only the person knows how it was started;
  // a restart would have to guess.
  std::error_code ec;
  auto quelle = fs::weakly_canonical(FENDREL_SOURCE_DIR, ec).string() + "/";
  if (exe.string().compare(0, quelle.size(), quelle) == 0) return std::nullopt;
  return std::vector<std::string>{exe.string(), std::string(UEBERNEHMEN)};
}

bool neustart_absicht_aktiv(const fs::path& data_dir) {
  auto text = util::try_read_file(data_dir / "neustart.json");
  if (!text) return false;
  auto j = json_objekt(*text);
  if (!j || !j->contains("seit")) return false;
  const auto& seit = (*j)["seit"];
  double t = 0;
  if (seit.is_number()) {
    t = seit.get<double>();
  } else if (seit.is_string()) {
    try {
      std::size_t pos = 0;
      auto str = seit.get<std::string>();
      t = std::stod(str, &pos);
      if (pos != str.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  } else {
    return false;
  }
  return std::isfinite(t) && jetzt_sekunden() - t < NEUSTART_ABSICHT_FRIST;
}

void neustart_absicht_schreiben(const fs::path& data_dir) {
  util::Json j = util::Json::object();
  j["seit"] = jetzt_sekunden();
  j["pid"] = static_cast<long long>(::getpid());
  util::write_atomic(data_dir / "neustart.json", util::dumps(j) + "\n");
}

void neustart_absicht_loeschen(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / "neustart.json", ec);
}

void losgeloest_starten(const std::vector<std::string>& befehl) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the successor survives the end of this instance.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t aktionen;
  posix_spawn_file_actions_init(&aktionen);
  posix_spawn_file_actions_addopen(&aktionen, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : befehl) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &aktionen, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&aktionen);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::strerror(rc));
  // Reaped in the background: the successor soon takes this instance over.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

bool neustarten(const NeustartStarter& starter, std::optional<fs::path> data_dir,
                std::optional<std::vector<std::string>> befehl) {
  if (!data_dir) {
    const char* env = std::getenv("FENDREL_DATA_DIR");
    data_dir = config::resolve_data_dir(env && *env ? std::optional<std::string>(env) : std::nullopt);
  }
  if (neustart_absicht_aktiv(*data_dir)) return false;
  if (!befehl) befehl = neustartbefehl();
  if (!befehl) return false;
  neustart_absicht_schreiben(*data_dir);
  try {
    if (starter) starter(*befehl);
    else losgeloest_starten(*befehl);
  } catch (const std::exception& e) {
    zeile(std::string("Neustart nicht gestartet: ") + e.what());
    return false;
  }
  return true;
}

bool fenster_ersetzen(const std::optional<util::Json>& vorher, int fenster_port) {
  if (!vorher || !vorher->contains("port")) return false;
  auto port = als_ganzzahl((*vorher)["port"]);
  return port && *port != 0 && *port != fenster_port;
}

static std::optional<std::string> programm_auf_pfad(std::string_view name) {
  const char* pfad = std::getenv("PATH");
  if (!pfad) return std::nullopt;
  std::string_view rest = pfad;
  while (!rest.empty()) {
    auto i = rest.find(':');
    auto teil = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    if (teil.empty()) continue;
    auto p = fs::path(teil) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

bool oeffne_browser(const std::string& adresse) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return false;
  auto p = programm_auf_pfad("xdg-open");
  if (!p) return false;
  try {
    prozess::starten(std::vector<std::string>{*p, adresse});
    return true;
  } catch (const std::exception& e) {
    log()->debug("Browser nicht geöffnet: {}", e.what());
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
      // The program's own model service would hold files of the folder open.
      beende_eigenes_ollama(data_dir);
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

// --- serving, shared by the desktop start and the web verb ------------------------------

namespace {

void faden_benennen(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

// Uploads arriving over the network are written here while they arrive.
fs::path hochlade_ordner(const fs::path& data_dir) { return data_dir / ".hochladen"; }

// The listening decision with its port and window port, the servers bound
// and configured, the application built.
struct Dienst {
  web::App* app_zeiger = nullptr;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  std::unique_ptr<web::HttpServer> neben;

  web::Handler bearbeiter() {
    return [this](web::Request& r) { return app_zeiger->bearbeiten(r); };
  }
  web::HttpServer::Optionen optionen(const netz::Bindung& bindung, const fs::path& data_dir) {
    web::HttpServer::Optionen o;
    o.upload_ordner = hochlade_ordner(data_dir);
    o.darf_streamen = [this](const web::Request& kopf) { return app_zeiger->darf_streamen(kopf); };
    o.vorpruefung = [this](const web::Request& kopf) { return app_zeiger->anmeldung_fehlt(kopf); };
    if (bindung.tls) {
      auto [pem, schluessel] = netz::tls_paare(data_dir);
      o.tls_zertifikat = pem;
      o.tls_schluessel = schluessel;
    }
    return o;
  }

  // Serves on this thread until stopped; the side server on "fendrel-fenster".
  // Runs the lifespan of the main server around it.
  std::exception_ptr dienen() {
    std::exception_ptr fehler;
    std::thread neben_faden;
    if (neben) neben_faden = std::thread([this] {
      faden_benennen("fendrel-fenster");
      neben->bedienen();
    });
    try {
      app->lebenszeit_beginnen();
      server->bedienen();
    } catch (...) {
      fehler = std::current_exception();
    }
    app->lebenszeit_beenden();
    verbund_rundruf::stoppe();
    if (neben) {
      neben->stoppen();
      neben_faden.join();
    }
    return fehler;
  }

  void stoppen() {
    if (server) server->stoppen();
    if (neben) neben->stoppen();
  }
};

void zertifikat_erneuern(const fs::path& data_dir, bool melden) {
  try {
    if (netz::erneuere_ohne_stelle(data_dir))
      zeile("Zertifikat ohne Zertifizierungsstelle ersetzt; das Handy kann der neuen vertrauen.");
  } catch (const std::exception& e) {
    if (!melden) throw;
    zeile(std::string("Zertifikat nicht erneuert: ") + e.what());
  }
}

bool ist_terminal() { return ::isatty(1) == 1; }

}  // namespace

// --- the start -------------------------------------------------------------------------

int starte(const fs::path& data_dir, datenordner::Ordnersperre& sperre, bool leise, bool uebernehmen) {
  // The folder is busy when its lock is held and nobody answers on it.
  if (!sperre.nehmen(0) && !laufende_instanz(data_dir)) {
    if (leise) zeile(umzug_laeuft_text());
    else melde(umzug_laeuft_text());
    return 0;
  }
  // A pending move whose source is gone.
  std::error_code ec;
  if (!fs::exists(data_dir, ec) && datenordner::offener_umzug()) {
    auto f = datenordner::umzugsfehler();
    melde(f ? f->text : data_dir.string());
    return 1;
  }
  fs::create_directories(data_dir, ec);
  stille_ausgabe(data_dir);
  // Another instance on this folder.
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
  auto settings = config::load_settings(data_dir);
  settings.data_dir = data_dir;
  settings.ensure_dirs();
  logging_setup::setup_logging(settings.logs_dir());
  zertifikat_erneuern(data_dir, true);
  // Where to listen.
  auto bindung = netz::bindung(settings, data_dir);
  for (const auto& h : bindung.hinweise) zeile(h + " fendrel hört deshalb nur auf diesem Rechner.");
  // The port, bound by the server before anything else can take it.
  Dienst d;
  try {
    d.server = std::make_unique<web::HttpServer>(d.bearbeiter(), d.optionen(bindung, data_dir));
  } catch (const std::exception& e) {
    zeile("fendrel kann auf " + bindung.host + " nicht hören, der Start bleibt aus: " + e.what());
    return 1;
  }
  std::string fehler;
  auto port = port_nehmen(*d.server, static_cast<int>(settings.netz.port()), bindung.host, &fehler);
  if (!port) {
    zeile("fendrel kann auf " + bindung.host + " nicht hören, der Start bleibt aus: " + fehler);
    return 1;
  }
  bindung.port = *port;
  netz::aktuell_setzen(bindung);
  // With TLS the local window gets a plain server on 127.0.0.1 (no
  // lifespan); it keeps the port it found free, so nothing takes it meanwhile.
  int fenster_port = *port;
  if (bindung.tls) {
    d.neben = std::make_unique<web::HttpServer>(d.bearbeiter(), d.optionen(netz::Bindung{}, data_dir));
    auto p = port_nehmen(*d.neben, *port + 1, "127.0.0.1", &fehler);
    if (!p) {
      zeile("fendrel kann auf 127.0.0.1 nicht hören, der Start bleibt aus: " + fehler);
      return 1;
    }
    fenster_port = *p;
  }
  bindung.fenster_port = fenster_port;
  netz::aktuell_setzen(bindung);
  rundruf_starten(data_dir, bindung);
  const std::string lokal = "http://127.0.0.1:" + std::to_string(fenster_port) + "/";
  // Take over the older instance; our port is already bound.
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
  if (!sperre.nehmen(15.0)) {
    zeile(umzug_laeuft_text());
    return 1;
  }
  beenden::Ablauf ablauf;
  d.app = web::create_app(data_dir);
  d.app_zeiger = d.app.get();
  hintergrund_einrichten(*d.app, data_dir);
  // The mark, read back so that only this instance's mark is removed at the end.
  merke(data_dir, fenster_port, "http");
  auto eigene_marke = marke(data_dir);
  neustart_absicht_loeschen(data_dir);
  try {
    aufraeumen_alt();
  } catch (const std::exception& e) {
    zeile(std::string("Altes Bündel nicht weggeräumt: ") + e.what());
  }
  // The quit: stop request and watchdog first, then the servers stop
  // accepting and let open requests finish. Signals are taken from here on:
  // one that arrives right after the address is printed must stop the
  // server, not kill the process.
  auto schluss = [&ablauf, &d] {
    ablauf.starten();
    d.stoppen();
  };
  std::optional<Signalwache> wache;
  wache.emplace([&](int) { schluss(); });
  beenden::programmende_setzen(schluss);
  // The window, once the server answers.
  if (!leise) {
    std::thread([lokal, data_dir] {
      if (warte_bereit(lokal)) oeffne_fenster(lokal + "start", data_dir);
    }).detach();
  }
  zeile("fendrel läuft: " + lokal);
  if (bindung.tls) zeile("im Netz: " + bindung.schema() + " auf Port " + std::to_string(*port));
  // Serve on this thread until a quit.
  auto fehler_beim_dienen = d.dienen();
  beenden::programmende_setzen({});
  wache.reset();
  vergiss(data_dir, eigene_marke);
  beende_eigenes_ollama(data_dir);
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

// --- the web verb --------------------------------------------------------------------------

std::unique_ptr<datenordner::Ordnersperre> web_umzug(fs::path& data_dir, bool ausdruecklich, double takt) {
  bool gesagt = false;
  while (true) {
    fs::path ordner = data_dir;
    if (!ausdruecklich) ordner = umzug_beim_start(config::resolve_data_dir(), false);
    std::optional<std::string> satz;
    std::error_code ec;
    if (!fs::exists(ordner, ec) && datenordner::offener_umzug()) {
      auto f = datenordner::umzugsfehler();
      satz = f ? f->text : ordner.string();
    } else if (laufende_instanz(ordner)) {
      satz = "fendrel dient diesem Datenordner schon (" + ordner.string() + "); web wartet.";
    } else {
      auto sperre = std::make_unique<datenordner::Ordnersperre>(ordner);
      if (sperre->nehmen(0)) {
        data_dir = ordner;
        return sperre;
      }
      satz = umzug_laeuft_text();
    }
    if (satz && !gesagt) {
      zeile(*satz);
      gesagt = true;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(takt));
  }
}

int web(fs::path& data_dir, bool ausdruecklich, int port_wahl, bool nicht_oeffnen) {
  // Standby until the folder is free.
  auto sperre = web_umzug(data_dir, ausdruecklich);
  struct Freigabe {
    datenordner::Ordnersperre& s;
    ~Freigabe() { s.freigeben(); }
  } freigabe{*sperre};
  auto settings = config::load_settings(data_dir);
  settings.data_dir = data_dir;
  settings.ensure_dirs();
  logging_setup::setup_logging(settings.logs_dir());
  Dienst d;
  d.app = web::create_app(data_dir);
  d.app_zeiger = d.app.get();
  hintergrund_einrichten(*d.app, data_dir);
  // A failure ends the call.
  zertifikat_erneuern(data_dir, false);
  auto bindung = netz::bindung(settings, data_dir);
  for (const auto& h : bindung.hinweise) {
    zeile(ist_terminal() ? "\033[33m" + h + "\033[0m" : h);
    zeile("fendrel hört deshalb nur auf 127.0.0.1. Passwort und Zertifikat stehen in den Einstellungen, das "
          "Passwort auch über: fendrel passwort");
  }
  // A fixed port: the configured one replaces only the default.
  int port = port_wahl;
  if (port == PORT_ERSTER && settings.netz.port() != 0) port = static_cast<int>(settings.netz.port());
  bindung.port = port;
  netz::aktuell_setzen(bindung);
  // With TLS the plain side server for the local window keeps the port it
  // found free, so nothing takes it before it serves.
  int fenster_port = port;
  if (bindung.tls) {
    d.neben = std::make_unique<web::HttpServer>(d.bearbeiter(), d.optionen(netz::Bindung{}, data_dir));
    std::string fehler;
    auto p = port_nehmen(*d.neben, port + 1, "127.0.0.1", &fehler);
    if (!p) {
      zeile("fendrel kann auf 127.0.0.1 nicht hören: " + fehler);
      return 1;
    }
    fenster_port = *p;
  }
  bindung.fenster_port = fenster_port;
  netz::aktuell_setzen(bindung);
  rundruf_starten(data_dir, bindung);
  // The main server on the fixed port; no search for another. The address
  // is printed once it is bound, with the port really taken.
  d.server = std::make_unique<web::HttpServer>(d.bearbeiter(), d.optionen(bindung, data_dir));
  if (!d.server->binden(bindung.host, port)) {
    zeile("fendrel kann auf " + bindung.host + ":" + std::to_string(port) +
          " nicht hören: Der Port ist belegt oder nicht erlaubt. Ein anderer Port: fendrel web --port N");
    return 1;
  }
  if (!bindung.tls) fenster_port = d.server->port();
  const std::string lokal = "http://127.0.0.1:" + std::to_string(fenster_port);
  zeile("Web-Oberfläche: " + lokal + "  (Beenden mit Strg+C)");
  if (bindung.frei())
    for (const auto& a : netz::eigene_adressen())
      zeile("  im Heimnetz:  " + bindung.schema() + "://" + a + ":" + std::to_string(d.server->port()));
  // The browser opens once the server answers.
  if (!nicht_oeffnen) {
    std::thread([lokal] {
      if (warte_bereit(lokal + "/")) oeffne_browser(lokal);
    }).detach();
  }
  merke(data_dir, fenster_port, "http");
  auto eigene_marke = marke(data_dir);
  // Interrupt and termination stop the server gracefully; no watchdog.
  std::atomic<bool> unterbrochen{false};
  std::optional<Signalwache> wache;
  wache.emplace([&](int sig) {
    if (sig == SIGINT) unterbrochen = true;
    d.stoppen();
  });
  auto fehler_beim_dienen = d.dienen();
  wache.reset();
  vergiss(data_dir, eigene_marke);
  if (fehler_beim_dienen) std::rethrow_exception(fehler_beim_dienen);
  return unterbrochen ? 1 : 0;
}

}  // namespace fendrel::starter
