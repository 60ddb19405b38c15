/*
 * Serialises runs with a flag under a short-lived mutex, so ownership is not tied to a thread, and
 * keeps the pause as a separate flag that does not touch the lock.
 */
#include "fendrel/run/laufsperre.hpp"

#include <atomic>

#include "fendrel/core/logging_setup.hpp"

namespace fendrel::laufsperre {
namespace {

std::atomic<bool> pause{false};

// The pause is switched on the scheduler's behalf; its log lines keep that name.
logging_setup::Logger& log() {
  static auto l = logging_setup::get_logger("scheduler");
  return l;
}

}  // namespace

void Laufsperre::lock() {
  std::unique_lock<std::mutex> g(m_);
  // The predicate keeps a spurious wakeup from passing as ownership.
  frei_.wait(g, [this] { return !belegt_; });
  belegt_ = true;
}

bool Laufsperre::try_lock() {
  std::lock_guard<std::mutex> g(m_);
  if (belegt_) return false;
  belegt_ = true;
  return true;
}

void Laufsperre::unlock() {
  {
    std::lock_guard<std::mutex> g(m_);
    belegt_ = false;
  }
  // Notifying after the mutex is released spares the woken waiter from blocking on it again.
  frei_.notify_one();
}

Laufsperre& process_lock() {
  static Laufsperre lock;
  return lock;
}

// The answer is a snapshot: a run may begin or end right after it.
bool lauf_aktiv() {
  auto& lock = process_lock();
  if (!lock.try_lock()) return true;
  lock.unlock();
  return false;
}

bool pausiert() { return pause.load(); }

void pausieren(bool an) {
  pause.store(an);
  log()->info(an ? "Verarbeitung pausiert" : "Verarbeitung fortgesetzt");
}

}  // namespace fendrel::laufsperre
