#pragma once
// The frame around one processing run as the application performs it: the
// one run lock of the process, the pause switch of automatic processing, the
// job record of a run and the run display state the pages poll.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::scheduler {

// One processing run, re-evaluation preparation or re-recognition at a time.
// Taken without waiting (try_lock); not re-entrant. Unlike a std::mutex it
// may be released by another thread than the one that took it: a request
// takes it and the run it starts on a worker thread gives it back.
class Laufsperre {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable frei_;
  bool belegt_ = false;
};
Laufsperre& process_lock();

// Whether a run holds the lock (tests it without waiting).
bool lauf_aktiv();

bool pausiert();
void pausieren(bool an);

// Raised from a progress callback to leave a run between two documents.
struct Pausiert {};

// A run launched on a new thread: the starter takes the lock on its own
// thread and gets a token; the run takes the lock over (sperre_gehalten);
// the starter's safety net releases it only when the run never took over.
std::optional<std::uint64_t> sperre_fuer_faden();
void sperre_zurueck(std::uint64_t token);

using Progress = std::function<void(const std::string& event, const util::Json& payload)>;

// One processing run with its job row, display state, pause, stop and
// restart at document boundaries, and the follow-up run when a trigger came
// in meanwhile. Returns the run summary's dictionary form, or a map with
// `skipped`, `neustart` or `error`.
util::Json run_process_job(const config::Settings& settings, const std::string& trigger,
                           const Progress& progress = {}, bool reprocess = false, bool sperre_gehalten = false);

// A copy of the run display state (running, trigger, phase, total, done,
// file, geprueft, neu, beginn, summary); empty before the first run.
util::Json lauf();

// What the job needs of modules above it, installed by them at start:
// the open re-evaluation (its remaining ids, and a follower that notes each
// finished document and saves the rest when the run ends) and the exclusion
// clean-up of the sources before and after the run. Without them a run
// resumes no re-evaluation and cleans nothing up.
class Folger {
 public:
  virtual ~Folger() = default;
  virtual void erledigt(std::optional<std::int64_t> doc_id) = 0;
  virtual void abschliessen(db::Connection& conn) = 0;
};
struct Laufdienste {
  std::function<std::optional<std::vector<std::int64_t>>(const config::Settings&)> offen;
  std::function<std::unique_ptr<Folger>(const config::Settings&, const std::vector<std::int64_t>& ids)> merker;
  std::function<void(db::Connection&, const config::Settings&)> ausschluesse_nachholen;
};
Laufdienste& dienste();

}  // namespace fendrel::scheduler
