#pragma once
// Reading ahead of the model: the run's work list is read in worker
// processes and handed back one document at a time, in the order of the
// list, with its text or the failure reading it raised. A free worker
// takes the document the run waits for next, else the largest waiting file,
// so that long readings do not start last and leave the others idle.
//
// Workers are our own program started again (posix_spawn of
// /proc/self/exe with the hidden argument --vorlauf-arbeiter), not fork():
// the program is threaded (web server, scheduler, watcher), and a forked
// child of a threaded process may inherit locks held by other threads
// (allocator, logger, PDF library) and hang. A spawned worker starts fresh,
// loads its own engines and has its own PDF lock, so a parser that crashes
// takes down one worker, not the program. Only the stored path and the
// settings cross into a worker; no database connection ever does.
//
// A worker that dies while reading a file gets a second try in a fresh
// worker; a second death fails that file with "datei_defekt" and the file
// is never read in the program's own process. When the pool cannot start
// or cannot replace a worker, the rest of the list is read serially.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/ocr/base.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::ocr {

inline constexpr std::size_t VORRAT = 8;  // documents being read ahead, at least one per worker
// Documents being read or waiting per worker; the largest waiting one goes
// to the next free worker.
inline constexpr std::size_t VORAUS_JE_ARBEITER = 4;
// Documents held in the queue at most, read ones waiting for their turn
// included: their texts stay in memory until the run takes them.
inline constexpr std::size_t VORRAT_GELESEN = 128;
inline constexpr int MAX_ARBEITER = 16;
inline constexpr const char* ARBEITER_ARGUMENT = "--vorlauf-arbeiter";

// A stored file that is missing.
class DokumentFehlt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  using Fehler::Fehler;
};

struct Vorgelesen {
  db::Zeile row;
  std::optional<OcrResult> ocr;
  std::exception_ptr fehler;
};

// processing.ocr_workers when above 0, else max(1, min(cores - 2, 16)) with
// the cores this process may use.
int arbeiter_zahl(const config::Settings* settings);
int arbeiter_zahl(const config::Settings* settings, unsigned kerne);

// The program that serves as worker. main() registers the running program
// through arbeiter_start; without a registered program the pool reads serially.
void arbeiterprogramm_setzen(std::optional<std::filesystem::path> programm);
// For main(): runs the worker and returns its exit code when argv asks for
// one; otherwise registers this program as the worker program and returns nothing.
std::optional<int> arbeiter_start(int argc, char** argv);

// The reading of one document, in a worker or serially.
OcrResult lies_datei(const std::string& stored_path, const config::Settings& settings);

// File kind and capture date of stored files, read in the same kind of
// worker processes (a crashing image parser takes down a worker, not the
// program). One job per file; jobs go out in chunks of 16.
struct ArtAuftrag {
  std::string stored_path, ocr_engine, ankunft;
};
inline constexpr std::size_t ART_STUECKE = 16;

// The pool cannot start or broke; results already handed on stay valid.
class PoolFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// Calls `ergebnis(i, aufnahme)` for every job in input order, with the
// file's kind and date as JSON (dateiart::Aufnahme) or null for a missing
// or unreadable file. Throws PoolFehler when the pool cannot start or breaks.
void dateiarten_im_pool(const std::vector<ArtAuftrag>& auftraege, const config::Settings& settings, int arbeiter,
                        const std::function<void(std::size_t, const util::Json&)>& ergebnis);

// The same job on the calling thread.
util::Json dateiart_lesen(const ArtAuftrag& auftrag, const config::Settings& settings);

class Vorlauf {
 public:
  using Ueberspringen = std::function<bool(const db::Zeile&)>;
  using Stopp = std::function<void()>;  // raises the stop failure when a stop is requested
  Vorlauf(std::vector<db::Zeile> rows, const config::Settings& settings, std::optional<int> arbeiter = std::nullopt,
          Ueberspringen ueberspringen = {}, Stopp stopp = {});
  ~Vorlauf();
  Vorlauf(const Vorlauf&) = delete;
  Vorlauf& operator=(const Vorlauf&) = delete;

  // The next document in list order; nothing at the end.
  std::optional<Vorgelesen> naechster();
  bool im_pool() const;        // whether reading still happens in workers
  std::size_t gelesen_im_pool() const;
  std::size_t gelesen_seriell() const;

  struct Zustand;

 private:
  std::unique_ptr<Zustand> z_;
};

}  // namespace fendrel::ocr
