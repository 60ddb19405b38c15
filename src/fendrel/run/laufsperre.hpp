#pragma once
// The one run lock of the process and the pause switch of automatic
// processing. Every kind of run (processing, re-evaluation preparation,
// re-recognition) takes the lock here, so the processing job can call the
// modules that hold it directly.

#include <condition_variable>
#include <mutex>

namespace fendrel::laufsperre {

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

}  // namespace fendrel::laufsperre
