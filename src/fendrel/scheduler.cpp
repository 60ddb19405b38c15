/*
 * Keeps one run mutex and one atomic pause flag for the whole process; setting the flag neither
 * takes nor releases the mutex.
 */
#include "fendrel/scheduler.hpp"

#include <atomic>

#include "fendrel/logging_setup.hpp"

namespace fendrel::scheduler {
namespace {
std::atomic<bool> pause{false};
}

std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

bool lauf_aktiv() {
  auto& lock = process_lock();
  // The answer is a snapshot: another thread may take the lock right after the unlock.
  if (!lock.try_lock()) return true;
  lock.unlock();
  return false;
}

bool pausiert() { return pause.load(); }

void pausieren(bool an) {
  pause.store(an);
  logging_setup::get_logger("scheduler")->info(an ? "Automatische Verarbeitung pausiert"
                                                   : "Automatische Verarbeitung fortgesetzt");
}

}  // namespace fendrel::scheduler
