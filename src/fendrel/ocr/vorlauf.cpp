/*
 * Spreads document reading over child processes and hands the results back in input order. Both
 * sides talk over a socket in JSON, one value per line: the first line carries the settings and is
 * answered with a ready sign, later lines carry jobs whose id is a list position. Vorlauf keeps a
 * queue ahead of its caller, replaces a worker that dies during a job and reads in its own process
 * once the pool is lost, whereas dateiarten_im_pool gives up with PoolFehler. arbeiter_start has
 * to run before either, since it turns the process into a worker or registers the program to
 * start.
 */
#include "fendrel/ocr/vorlauf.hpp"

#include <sched.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/ocr/dateiart.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/router.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/text.hpp"

extern char** environ;

namespace fendrel::ocr {

namespace {

logging_setup::Logger log() {
  static auto l = logging_setup::get_logger("ocr.vorlauf");
  return l;
}

// Guards g_programm. Readers copy the path under the lock and start processes after releasing it.
// While the path is empty no pool can start: Vorlauf then reads serially and dateiarten_im_pool
// throws.
std::mutex g_programm_sperre;
std::optional<std::filesystem::path> g_programm;

// Signals inside this file that a worker or its connection is gone. Vorlauf answers it with a
// replacement or the serial path, dateiarten_im_pool turns it into PoolFehler.
class PoolKaputt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// Sends the whole string, going on after partial writes and interruptions; false means the other
// side is gone or the socket failed. The caller adds the newline that ends a message. JSON escapes
// newlines inside strings, so a message cannot be cut in two by its own content.
bool senden(int fd, const std::string& zeile) {
  std::size_t weg = 0;
  while (weg < zeile.size()) {
    // Without MSG_NOSIGNAL, writing to a dead worker would raise SIGPIPE, which by default ends
    // the whole program; this way the call fails and the caller can react.
    ssize_t n = ::send(fd, zeile.data() + weg, zeile.size() - weg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    weg += static_cast<std::size_t>(n);
  }
  return true;
}

// Turns an exception into data for the socket; fehler_aus is its counterpart, and a type added
// here needs a branch there too. The first matching cast wins, so a derived class has to stand
// before its base. The message is cleaned first because a strict JSON dump throws on invalid
// UTF-8.
util::Json fehler_json(const std::exception& e) {
  util::Json f = util::Json::object();
  f["meldung"] = util::sanitize_utf8(e.what());
  if (auto* n = dynamic_cast<const NichtLesbar*>(&e)) {
    f["typ"] = "NichtLesbar";
    f["grund"] = n->grund();
  } else if (dynamic_cast<const OfficeError*>(&e)) {
    f["typ"] = "OfficeError";
  } else if (dynamic_cast<const TesseractError*>(&e)) {
    f["typ"] = "TesseractError";
  } else if (dynamic_cast<const EngineUnavailable*>(&e)) {
    f["typ"] = "EngineUnavailable";
  } else if (dynamic_cast<const OcrError*>(&e)) {
    f["typ"] = "OcrError";
  } else if (dynamic_cast<const DokumentFehlt*>(&e)) {
    f["typ"] = "DokumentFehlt";
  } else {
    f["typ"] = "Fehler";
  }
  return f;
}

// Rebuilds the exception without throwing it, so that it can wait in the queue until its row is
// handed back. An unknown type becomes a plain runtime_error that keeps the message.
std::exception_ptr fehler_aus(const util::Json& f) {
  auto typ = f.value("typ", "Fehler");
  auto m = f.value("meldung", "");
  if (typ == "NichtLesbar") return std::make_exception_ptr(NichtLesbar(m, f.value("grund", "nicht_lesbar")));
  if (typ == "OfficeError") return std::make_exception_ptr(OfficeError(m));
  if (typ == "TesseractError") return std::make_exception_ptr(TesseractError(m));
  if (typ == "EngineUnavailable") return std::make_exception_ptr(EngineUnavailable(m));
  if (typ == "OcrError") return std::make_exception_ptr(OcrError(m));
  if (typ == "DokumentFehlt") return std::make_exception_ptr(DokumentFehlt(m));
  return std::make_exception_ptr(std::runtime_error(m));
}

// One child process and the program's end of its socket. There is no destructor: whoever drops an
// Arbeiter has to call beenden first, or the process and the descriptor stay.
struct Arbeiter {
  pid_t pid = -1;
  int fd = -1;
  // Bytes received but not yet handed out: part of a line, or several lines at once.
  std::string puffer;
  std::optional<std::size_t> auftrag;  // position in the list
};

// Can be called again without effect, because both handles are set to -1. The process is killed
// outright, so a job it is working on is lost.
void beenden(Arbeiter& a) {
  if (a.fd >= 0) ::close(a.fd);
  a.fd = -1;
  if (a.pid > 0) {
    ::kill(a.pid, SIGKILL);
    // reap in the background so that no zombie stays and nobody waits here
    pid_t pid = a.pid;
    std::thread([pid] {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }).detach();
  }
  a.pid = -1;
}

// Reads one line, waiting at most `ms`; nothing on timeout; throws PoolKaputt on EOF.
std::optional<std::string> zeile_lesen(Arbeiter& a, int ms) {
  for (;;) {
    // The buffer comes before the poll: one recv may bring two lines, and the second would
    // otherwise wait for new data that may not come.
    auto pos = a.puffer.find('\n');
    if (pos != std::string::npos) {
      auto z = a.puffer.substr(0, pos);
      a.puffer.erase(0, pos + 1);
      return z;
    }
    pollfd p{a.fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A line received only in part stays in puffer, and the next call goes on from there.
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::recv(a.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the other side closed its end, which for a worker also happens when it
    // crashes.
    if (n <= 0) throw PoolKaputt("Leseprozess beendet");
    a.puffer.append(buf, static_cast<std::size_t>(n));
  }
}

Arbeiter starten(const std::filesystem::path& programm, const std::string& init) {
  int sv[2];
  // Close-on-exec keeps these sockets out of workers started later. A worker holding a copy of
  // another's connection would keep it open, and the end of file that tells of a closed end would
  // not arrive.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw PoolKaputt(std::string("socketpair: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 0 does not inherit close-on-exec, so this end alone survives into
  // the worker, which looks for its connection there.
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t leer, alle;
  sigemptyset(&leer);
  sigfillset(&alle);
  // Blocked and ignored signals are passed on through exec. The worker therefore starts with an
  // empty mask and with default handling of the three signals below, whatever the calling thread
  // had set.
  posix_spawnattr_setsigmask(&attr, &leer);
  sigset_t standard;
  sigemptyset(&standard);
  sigaddset(&standard, SIGPIPE);
  sigaddset(&standard, SIGTERM);
  sigaddset(&standard, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &standard);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string p = programm.string();
  std::string arg = ARBEITER_ARGUMENT;
  char* argv[] = {p.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, p.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(sv[1]);
  // The program's copy of sv[1] is closed by now. If it stayed open, the death of the worker would
  // bring no end of file on sv[0].
  if (rc != 0) {
    ::close(sv[0]);
    throw PoolKaputt(std::string("Leseprozess nicht gestartet: ") + std::strerror(rc));
  }
  // Filled in before the handshake, so that the catch block can kill a worker that started but
  // does not answer properly.
  Arbeiter a;
  a.pid = pid;
  a.fd = sv[0];
  try {
    if (!senden(a.fd, init)) throw PoolKaputt("Leseprozess nimmt nichts an");
    // The worker answers after taking over its settings; 30 seconds of silence count as a failed
    // start.
    auto z = zeile_lesen(a, 30000);
    if (!z) throw PoolKaputt("Leseprozess meldet sich nicht");
    auto j = util::Json::parse(*z, nullptr, false);
    if (j.is_discarded() || !j.value("bereit", false)) throw PoolKaputt("Leseprozess spricht nicht mit uns");
  } catch (...) {
    beenden(a);
    throw;
  }
  return a;
}

// The first line to a worker: the settings, the data folder and what this
// program learnt from Tesseract for it.
std::string arbeiter_init(const config::Settings& settings) {
  util::Json init{{"settings", config::to_json(settings)},
                  {"data_dir", util::bytes_als_json(settings.data_dir.string())}};
  // A failed finding does not stop the pool: the key is simply left out, and each worker then
  // calls datenordner_melden for itself.
  try {
    init["tesseract"] = tesseract_befund(settings.data_dir);
  } catch (const std::exception& e) {
    log()->debug("Tesseract-Befund nicht ermittelt ({}), die Leseprozesse fragen selbst", e.what());
  }
  return init.dump() + "\n";
}

// A row without the column and a row with null in it both count as unread.
bool hat_text(const db::Zeile& z) { return z.has("ocr_text") && !z["ocr_text"].is_null(); }

}  // namespace

int arbeiter_zahl(const config::Settings* settings, unsigned kerne) {
  // A positive setting wins over the number of cores and is not capped here.
  if (settings && settings->processing.ocr_workers() > 0) return static_cast<int>(settings->processing.ocr_workers());
  // Every reading runs on one thread, so each worker takes one core; two
  // stay free for the run's own thread and the system. At most 16, the
  // largest count the setting allows.
  int k = kerne == 0 ? 2 : static_cast<int>(kerne);
  // 8 cores give 6 workers. An unknown count (0) is taken as 2, which leaves 0 and is raised to 1,
  // and Vorlauf takes 1 as a reason to read serially.
  return std::max(1, std::min(k - 2, MAX_ARBEITER));
}

int arbeiter_zahl(const config::Settings* settings) {
  // The cores this process may run on (its affinity), not every core of the machine.
  unsigned kerne = std::thread::hardware_concurrency();
  cpu_set_t menge;
  // If the affinity cannot be asked, the count from hardware_concurrency stands.
  if (::sched_getaffinity(0, sizeof menge, &menge) == 0 && CPU_COUNT(&menge) > 0)
    kerne = static_cast<unsigned>(CPU_COUNT(&menge));
  return arbeiter_zahl(settings, kerne);
}

void arbeiterprogramm_setzen(std::optional<std::filesystem::path> programm) {
  std::lock_guard<std::mutex> lock(g_programm_sperre);
  g_programm = std::move(programm);
}

// Used by the workers and by the serial path alike, so a document gives the same result on both.
// Any error while checking the file counts as a missing document.
OcrResult lies_datei(const std::string& stored_path, const config::Settings& settings) {
  auto p = store::resolve_stored(settings.data_dir, stored_path);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) throw DokumentFehlt("Dokument fehlt im Store: " + stored_path);
  return extract_text(p, settings);
}

namespace {

// The worker's side of the conversation: settings first, then jobs one at a time, each answered
// with its id. The return value becomes the exit code: 0 when the connection closes, 2 for a line
// that is not JSON, 3 for settings that cannot be used or a job that comes before them.
int arbeiter_schleife() {
  // fd 0 is the connection to the program; stray output of libraries goes
  // to standard error, never into the conversation.
  int fd = ::dup(0);
  // Only after the connection was duplicated may descriptor 0 be replaced. With /dev/null there, a
  // library or child process that reads standard input cannot swallow jobs.
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nul >= 0) ::dup2(nul, 0);
  ::dup2(2, 1);
  ::signal(SIGPIPE, SIG_IGN);
  Arbeiter ich;
  ich.fd = fd;
  std::optional<config::Settings> settings;
  // Test hook: a worker crashes on files of this name, standing in for a
  // parser that crashes. Read only here, in the worker.
  const char* absturz = std::getenv("FENDREL_TEST_VORLAUF_ABSTURZ");
  for (;;) {
    std::optional<std::string> z;
    try {
      // Waits without limit. When the program ends, even by a crash, its socket closes and the
      // worker leaves through the catch, so no worker is left over.
      z = zeile_lesen(ich, -1);
    } catch (const PoolKaputt&) {
      return 0;
    }
    if (!z) continue;
    auto j = util::Json::parse(*z, nullptr, false);
    if (j.is_discarded()) return 2;
    if (j.contains("settings")) {
      try {
        std::filesystem::path data = util::bytes_aus_json(j["data_dir"]);
        settings = config::settings_from_json(j["settings"], data);
        settings->data_dir = data;
        // The program sends what it learnt from Tesseract; asking again here
        // would start the program twice in every worker.
        if (!j.contains("tesseract") || !tesseract_befund_uebernehmen(j["tesseract"], data))
          datenordner_melden(data);
      } catch (const std::exception& e) {
        return 3;
      }
      if (!senden(fd, util::Json{{"bereit", true}}.dump() + "\n")) return 0;
      continue;
    }
    if (!settings) return 3;
    util::Json antwort = util::Json::object();
    antwort["id"] = j.value("id", 0);
    if (j.contains("dateiarten")) {
      // One answer for the whole chunk, with the entries in the order they were sent; the receiver
      // finds each file by counting on from the id.
      util::Json arten = util::Json::array();
      for (const auto& a : j["dateiarten"]) {
        ArtAuftrag auftrag{util::bytes_aus_json(a.value("stored_path", util::Json(""))), a.value("ocr_engine", ""),
                           util::bytes_aus_json(a.value("ankunft", util::Json("")))};
        if (absturz && *absturz && std::filesystem::path(auftrag.stored_path).filename() == absturz) std::raise(SIGSEGV);
        arten.push_back(dateiart_lesen(auftrag, *settings));
      }
      antwort["arten"] = std::move(arten);
      if (!senden(fd, antwort.dump(-1, ' ', false, util::Json::error_handler_t::replace) + "\n")) return 0;
      continue;
    }
    auto stored = util::bytes_aus_json(j.value("stored_path", util::Json("")));
    if (absturz && *absturz && std::filesystem::path(stored).filename() == absturz) std::raise(SIGSEGV);
    // A failed reading travels back as data and the worker stays ready for the next job; only a
    // real crash costs a process.
    try {
      antwort["ocr"] = lies_datei(stored, *settings).to_json();
    } catch (const std::exception& e) {
      antwort["fehler"] = fehler_json(e);
    }
    // Recognised text may hold invalid UTF-8. The replace handler swaps it for a substitute
    // character, where the default dump would throw outside the try and end the worker.
    if (!senden(fd, antwort.dump(-1, ' ', false, util::Json::error_handler_t::replace) + "\n")) return 0;
  }
}

}  // namespace

// Returns null for a missing or unreadable file instead of throwing, so one bad file does not cost
// the other answers of its chunk.
util::Json dateiart_lesen(const ArtAuftrag& auftrag, const config::Settings& settings) {
  try {
    auto p = store::resolve_stored(settings.data_dir, auftrag.stored_path);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return nullptr;
    return dateiart::lies(p, auftrag.ocr_engine, auftrag.ankunft).to_json();
  } catch (const std::exception& e) {
    log()->debug("Dateiart nicht lesbar: {}", e.what());
    return nullptr;
  }
}

// Calls `ergebnis` in the caller's thread, once per entry and in input order, with null where a
// file gave nothing. There is no retry: a worker that dies ends the call with PoolFehler, and
// results handed over before that stay handed over.
void dateiarten_im_pool(const std::vector<ArtAuftrag>& auftraege, const config::Settings& settings, int anzahl,
                        const std::function<void(std::size_t, const util::Json&)>& ergebnis) {
  std::filesystem::path programm;
  {
    std::lock_guard<std::mutex> lock(g_programm_sperre);
    if (!g_programm) throw PoolFehler("kein Leseprogramm");
    programm = *g_programm;
  }
  const std::string init = arbeiter_init(settings);
  std::vector<Arbeiter> arbeiter;
  // Kills the workers on every way out, also when `ergebnis` throws. It is declared after the list
  // it refers to and so is destroyed before it.
  struct Schliessen {
    std::vector<Arbeiter>& a;
    ~Schliessen() {
      for (auto& x : a) beenden(x);
    }
  } schliessen{arbeiter};
  try {
    for (int i = 0; i < anzahl; ++i) arbeiter.push_back(starten(programm, init));
  } catch (const PoolKaputt& e) {
    throw PoolFehler(e.what());
  }

  // Chunks by their first index; results are handed on in input order.
  std::size_t naechster = 0, abgegeben = 0;
  // Answers that came early, by input position, until all entries before them are handed over.
  std::map<std::size_t, util::Json> fertig;
  auto vergeben = [&](Arbeiter& a) {
    if (naechster >= auftraege.size()) return;
    util::Json stueck = util::Json::array();
    const std::size_t ab = naechster;
    // The id of a chunk is the position of its first file. With a chunk size of 4, ten files would
    // go out as ids 0, 4 and 8, the last with two files.
    for (; naechster < auftraege.size() && naechster < ab + ART_STUECKE; ++naechster) {
      const auto& x = auftraege[naechster];
      stueck.push_back(
          {{"stored_path", util::bytes_als_json(x.stored_path)}, {"ocr_engine", x.ocr_engine},
           {"ankunft", util::bytes_als_json(x.ankunft)}});
    }
    if (!senden(a.fd, util::Json{{"id", ab}, {"dateiarten", stueck}}.dump() + "\n"))
      throw PoolFehler("Leseprozess nimmt keinen Auftrag an");
    a.auftrag = ab;
  };
  for (auto& a : arbeiter) vergeben(a);
  while (abgegeben < auftraege.size()) {
    std::vector<pollfd> fds;
    for (auto& a : arbeiter)
      if (a.auftrag) fds.push_back({a.fd, POLLIN, 0});
    // Reached when an answer held fewer entries than its chunk: a position stays open that no
    // worker will deliver, and the loop would otherwise never end.
    if (fds.empty()) throw PoolFehler("keine Aufträge mehr unterwegs");
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (auto& a : arbeiter) {
      if (!a.auftrag) continue;
      try {
        // No waiting here: a worker without a full line is passed over, and its partial line is
        // kept.
        auto z = zeile_lesen(a, 0);
        if (!z) continue;
        auto j = util::Json::parse(*z);
        auto ab = j.value("id", std::size_t{0});
        const auto& arten = j.at("arten");
        for (std::size_t k = 0; k < arten.size(); ++k) fertig.emplace(ab + k, arten[k]);
        a.auftrag.reset();
      } catch (const PoolKaputt& e) {
        throw PoolFehler(e.what());
      } catch (const util::Json::exception& e) {
        throw PoolFehler(std::string("unlesbare Antwort: ") + e.what());
      }
      vergeben(a);
    }
    // If the chunk from 4 arrives before the one from 0, nothing is handed over yet; once 0 to 3
    // are there, one pass delivers both chunks.
    for (auto it = fertig.find(abgegeben); it != fertig.end(); it = fertig.find(abgegeben)) {
      ergebnis(abgegeben, it->second);
      fertig.erase(it);
      ++abgegeben;
    }
  }
}

// A value is the exit code of a finished worker, and the caller should end with it; nothing means
// that this is the ordinary program and goes on.
std::optional<int> arbeiter_start(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], ARBEITER_ARGUMENT) == 0) return arbeiter_schleife();
  // This link names the running executable itself, so the workers run the same build even if the
  // file on disk has been replaced meanwhile.
  arbeiterprogramm_setzen(std::filesystem::path("/proc/self/exe"));
  return std::nullopt;
}

// Everything behind Vorlauf. Rows enter `schlange` in input order and leave it at the front, while
// the workers may finish them in any order. It is used from the caller's thread alone and has no
// lock.
struct Vorlauf::Zustand {
  std::vector<db::Zeile> rows;
  const config::Settings* settings;
  Ueberspringen ueberspringen;
  Stopp stopp;
  std::size_t naechste_zeile = 0;  // next row to take into the queue
  std::size_t zurueck = 0;         // rows handed back
  struct Eintrag {
    std::size_t pos;
    // Says that a worker has to read this row, not that one is doing so; that is recorded in
    // Arbeiter::auftrag.
    bool auftrag = false;
    bool fertig = false;
    std::optional<OcrResult> ocr;
    std::exception_ptr fehler;
    int abstuerze = 0;
    std::uintmax_t groesse = 0;  // bytes of the stored file, 0 when unknown
  };
  std::deque<Eintrag> schlange;
  std::vector<Arbeiter> arbeiter;
  std::filesystem::path programm;
  std::string init;
  bool pool = false;
  std::size_t im_pool = 0, seriell = 0;

  // The return value is not used, so a callback can stop the run only by throwing. The checks
  // stand before a row is taken from the list or the queue, so none is lost.
  void stopp_pruefen() {
    if (stopp) stopp();
  }

  // A file that cannot be found counts as small; its reading fails at once.
  std::uintmax_t dateigroesse(const db::Zeile& z) const {
    try {
      std::error_code ec;
      auto n = std::filesystem::file_size(store::resolve_stored(settings->data_dir, z["stored_path"].as_text()), ec);
      return ec ? 0 : n;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Asked more than once for the same row (in the constructor, when queueing and on the serial
  // path), so `ueberspringen` has to bear repeated calls.
  bool braucht_lesen(const db::Zeile& z) { return !hat_text(z) && !(ueberspringen && ueberspringen(z)); }

  // Final: nothing sets `pool` again afterwards. The queue is kept, with its finished results and
  // crash counts, for the serial path.
  void pool_schliessen() {
    for (auto& a : arbeiter) beenden(a);
    arbeiter.clear();
    pool = false;
  }

  Eintrag* eintrag_von(std::size_t pos) {
    for (auto& e : schlange)
      if (e.pos == pos) return &e;
    return nullptr;
  }

  // Closes the entry with an error instead of a text, so that naechster stops waiting for it.
  // `status` is the signal number, 0 when none is known.
  void absturz_fehler(Eintrag& e, int status) {
    std::string name = std::filesystem::path(rows[e.pos]["stored_path"].as_text()).filename().string();
    e.fertig = true;
    e.fehler = std::make_exception_ptr(NichtLesbar(
        name + " hat das Lesen zweimal abstürzen lassen (" + std::to_string(status) +
            "). Die Datei ist wahrscheinlich beschädigt.",
        "datei_defekt"));
  }

  // The waiting job a free worker takes next: the one the run waits for
  // next, else the largest file. Long readings that start late leave the
  // other workers idle at the end of the list; file size stands in for the
  // time a reading takes (large photos and scans take longest).
  Eintrag* naechster_auftrag() {
    Eintrag* wahl = nullptr;
    bool erster_offener = true;
    // Take sizes 2, 1 and 9 MB in queue order. If the first is still waiting it is chosen, as the
    // run needs it next; if a worker already has it, the 9 MB file goes out before the 1 MB one.
    // Equal sizes keep queue order.
    for (auto& e : schlange) {
      if (!e.auftrag || e.fertig) continue;
      const bool vergeben =
          std::any_of(arbeiter.begin(), arbeiter.end(), [&](const Arbeiter& b) { return b.auftrag == e.pos; });
      if (!vergeben && erster_offener) return &e;
      erster_offener = false;
      if (!vergeben && (!wahl || e.groesse > wahl->groesse)) wahl = &e;
    }
    return wahl;
  }

  void verteilen() {
    for (auto& a : arbeiter) {
      if (a.auftrag) continue;
      Eintrag* e = naechster_auftrag();
      if (!e) return;
      util::Json j{{"id", e->pos}, {"stored_path", util::bytes_als_json(rows[e->pos]["stored_path"].as_text())}};
      // A failed send gives up the whole pool, unlike a crash during a job, for which ernten
      // starts a replacement.
      if (!senden(a.fd, j.dump() + "\n")) throw PoolKaputt("Leseprozess nimmt keinen Auftrag an");
      a.auftrag = e->pos;
    }
  }

  // Documents of the queue still to be read or being read.
  std::size_t offen() const {
    return static_cast<std::size_t>(
        std::count_if(schlange.begin(), schlange.end(), [](const Eintrag& e) { return e.auftrag && !e.fertig; }));
  }

  void auffuellen() {
    // Never fewer documents waiting to be read than workers, or some would
    // stay idle. Documents already read that wait behind a slow one for
    // their turn do not count against the read-ahead, only against the
    // bound of texts held in memory.
    // Several documents per worker wait, so that the largest of them can
    // start first.
    const std::size_t vorrat = std::max(VORRAT, VORAUS_JE_ARBEITER * arbeiter.size());
    // Rows that need no reading are queued too, since the order has to hold. They do not count in
    // offen(), only against VORRAT_GELESEN.
    while (offen() < vorrat && schlange.size() < VORRAT_GELESEN && naechste_zeile < rows.size()) {
      stopp_pruefen();
      Eintrag e;
      e.pos = naechste_zeile++;
      e.auftrag = braucht_lesen(rows[e.pos]);
      if (e.auftrag) e.groesse = dateigroesse(rows[e.pos]);
      schlange.push_back(std::move(e));
    }
    // Needed even when no row was added: ernten may have freed a worker or put a crashed job back
    // among the waiting ones.
    verteilen();
  }

  // Waits up to `ms` for any result; handles dead workers.
  void ernten(int ms) {
    std::vector<pollfd> fds;
    for (auto& a : arbeiter)
      if (a.auftrag) fds.push_back({a.fd, POLLIN, 0});
    if (fds.empty()) return;
    int r = ::poll(fds.data(), fds.size(), ms);
    if (r <= 0) return;
    for (auto& a : arbeiter) {
      if (!a.auftrag) continue;
      pollfd p{a.fd, POLLIN, 0};
      // The poll above only says that some worker has news; this one picks out which, without
      // waiting.
      if (::poll(&p, 1, 0) <= 0) continue;
      try {
        while (auto z = zeile_lesen(a, 0)) {
          auto j = util::Json::parse(*z);
          auto pos = j.value("id", std::size_t{0});
          // Answers are matched by position, because the workers finish in a different order from
          // the queue.
          if (auto* e = eintrag_von(pos)) {
            e->fertig = true;
            if (j.contains("ocr"))
              e->ocr = OcrResult::from_json(j["ocr"]);
            else {
              e->fehler = fehler_aus(j["fehler"]);
              log()->debug("vorlauf-ocr fehlgeschlagen id={}: {}", rows[pos]["id"].as_int(),
                           j["fehler"].value("meldung", ""));
            }
            // Counts answers, including those that report a failed reading.
            ++im_pool;
          }
          a.auftrag.reset();
        }
      } catch (const PoolKaputt&) {
        // the worker died while reading: one more try in a fresh worker
        int status = 0;
        ::waitpid(a.pid, &status, 0);
        // The exit status is needed here, so the process is reaped directly and not through
        // beenden. Clearing both handles keeps a later beenden from killing a foreign process that
        // was given the same number.
        a.pid = -1;
        ::close(a.fd);
        a.fd = -1;
        int zeichen = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // After the first crash the entry stays open and naechster_auftrag offers it again; the
        // second crash closes it with an error. A segmentation fault is logged as signal 11, an
        // ordinary exit as 0.
        if (auto* e = eintrag_von(*a.auftrag)) {
          ++e->abstuerze;
          log()->warn("Leseprozess beim Lesen von id={} beendet (Signal {})", rows[e->pos]["id"].as_int(), zeichen);
          if (e->abstuerze >= 2) absturz_fehler(*e, zeichen);
        }
        a.auftrag.reset();
        a = starten(programm, init);  // PoolKaputt when no replacement starts
      }
    }
  }

  // Gives the result for one entry once the pool is gone or never existed. What a worker had
  // finished is used as it is; otherwise the document is read here, and an exception is stored in
  // the result instead of being thrown.
  Vorgelesen seriell_lesen(Eintrag& e) {
    Vorgelesen v{rows[e.pos], std::nullopt, nullptr};
    if (e.fertig) {
      v.ocr = std::move(e.ocr);
      v.fehler = e.fehler;
      return v;
    }
    if (!braucht_lesen(rows[e.pos])) return v;
    if (e.abstuerze > 0) {
      // never read in the program's own process what crashed a worker
      absturz_fehler(e, 0);
      v.fehler = e.fehler;
      return v;
    }
    ++seriell;
    try {
      v.ocr = lies_datei(rows[e.pos]["stored_path"].as_text(), *settings);
    } catch (const std::exception&) {
      v.fehler = std::current_exception();
    }
    return v;
  }
};

// Only the address of `settings` is kept, so the object has to outlive the Vorlauf. Without a pool
// everything still works, and naechster reads each document when it is asked for.
Vorlauf::Vorlauf(std::vector<db::Zeile> rows, const config::Settings& settings, std::optional<int> arbeiter,
                 Ueberspringen ueberspringen, Stopp stopp)
    : z_(std::make_unique<Zustand>()) {
  z_->rows = std::move(rows);
  z_->settings = &settings;
  z_->ueberspringen = std::move(ueberspringen);
  z_->stopp = std::move(stopp);
  int n = arbeiter ? *arbeiter : arbeiter_zahl(&settings);
  // One worker or a single row gains nothing from a pool. The checks below likewise avoid starting
  // processes when no row needs reading.
  if (n <= 1 || z_->rows.size() < 2) return;
  bool irgendwas = false;
  for (const auto& r : z_->rows)
    if (z_->braucht_lesen(r)) irgendwas = true;
  if (!irgendwas) return;
  {
    std::lock_guard<std::mutex> lock(g_programm_sperre);
    if (!g_programm) {
      log()->warn("Vorlauf nicht möglich ({}), läuft seriell", "kein Leseprogramm");
      return;
    }
    z_->programm = *g_programm;
  }
  z_->init = arbeiter_init(settings);
  try {
    // All or nothing: if one worker fails to start, those already running are closed and the run
    // is serial.
    for (int i = 0; i < n; ++i) z_->arbeiter.push_back(starten(z_->programm, z_->init));
    z_->pool = true;
  } catch (const std::exception& e) {
    log()->warn("Vorlauf nicht möglich ({}), läuft seriell", e.what());
    z_->pool_schliessen();
  }
}

// Readings still under way are killed, not waited for.
Vorlauf::~Vorlauf() { z_->pool_schliessen(); }

// Tells whether workers are running now; the field of the same name in Zustand counts their
// answers.
bool Vorlauf::im_pool() const { return z_->pool; }
std::size_t Vorlauf::gelesen_im_pool() const { return z_->im_pool; }
std::size_t Vorlauf::gelesen_seriell() const { return z_->seriell; }

// Hands back the rows one by one in input order, then nothing. A failed reading comes back in
// `fehler` and is not thrown. With a pool each call also collects finished work and gives out new
// jobs, so the workers stay busy only if the caller keeps calling.
std::optional<Vorgelesen> Vorlauf::naechster() {
  auto& z = *z_;
  z.stopp_pruefen();
  if (z.pool) {
    try {
      // Workers that finished while the run worked on the last document
      // take new documents at once.
      z.ernten(0);
      z.auffuellen();
    } catch (const PoolKaputt& e) {
      log()->warn("Vorlauf nicht mehr verfügbar ({}), Rest läuft seriell", e.what());
      z.pool_schliessen();
    }
  }
  if (z.schlange.empty()) {
    if (z.naechste_zeile >= z.rows.size()) return std::nullopt;
    // The serial path queues one row at a time. `auftrag` stays false, and seriell_lesen decides
    // itself whether to read.
    Zustand::Eintrag e;
    e.pos = z.naechste_zeile++;
    z.schlange.push_back(std::move(e));
  }
  // The reference stays valid while auffuellen appends below, because push_back on a deque does
  // not move its elements.
  auto& vorn = z.schlange.front();
  if (z.pool && vorn.auftrag) {
    try {
      // Waits in steps of at most 200 ms, so that the stop callback is asked regularly even during
      // a long reading.
      while (!vorn.fertig) {
        z.stopp_pruefen();
        z.ernten(200);
        z.auffuellen();  // a worker that finished takes the next document at once
      }
    } catch (const PoolKaputt& e) {
      log()->warn("Vorlauf abgebrochen ({}), Rest läuft seriell", e.what());
      z.pool_schliessen();
    }
  }
  auto e = std::move(z.schlange.front());
  z.schlange.pop_front();
  ++z.zurueck;
  if (!z.pool) {
    // Serial from here: jobs already pending are dropped and read again.
    auto v = z.seriell_lesen(e);
    for (auto& rest : z.schlange) {
      if (!rest.fertig) rest.auftrag = false;
    }
    return v;
  }
  // A row that needed no reading arrives here with neither text nor error.
  Vorgelesen v{z.rows[e.pos], std::move(e.ocr), e.fehler};
  return v;
}

}  // namespace fendrel::ocr
