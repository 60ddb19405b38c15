#pragma once
// The process-wide stop request and the shutdown sequence.
//
// Long work checks the stop request between documents and leaves with
// Angehalten; what has not begun stays waiting for the next start. The
// shutdown sequence sets the request once and arms a watchdog: when the
// process is still there after the time limit (a worker blocked in a native
// call), the watchdog kills every child process, children of children
// first, and ends the process with status 0.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::beenden {

// After a quit the process ends at the latest this long afterwards.
inline constexpr double FRIST = 15.0;

// Not a document failure: per-document handlers let it through.
class Angehalten : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  Angehalten() : Fehler("Anwendung wird beendet") {}
};

// Raises Angehalten while the stop is requested.
void pruefe();
bool angefordert();
// Sets (or, for tests, clears) the stop request. The program itself only
// ever sets it, through Ablauf::starten.
void anfordern(bool an = true);

// The quit action of the running desktop start (its window or icon), or
// nothing. programm_beenden runs it and answers true; false when none is
// registered (as under the web verb): the caller must then end the process
// by other means, a termination signal.
void programmende_setzen(std::function<void()> aktion);
bool programm_beenden();

// Every descendant of `wurzel` (children of children included), each
// parent before its children; empty when the process table cannot be read.
// A descendant that leads a session of its own (started detached, like the
// successor of a restart) is left out together with its own children.
std::vector<pid_t> nachkommen(pid_t wurzel);
// Kills the listed processes in reverse order; failures are ignored.
void alle_toeten(const std::vector<pid_t>& prozesse);

// The shutdown sequence. starten() may be called any number of times from
// any thread; the first call sets the stop request and starts the watchdog
// thread, later calls do nothing. It never blocks beyond a short lock.
class Ablauf {
 public:
  // `ende` replaces the final exit of the watchdog (tests only).
  explicit Ablauf(double frist = FRIST, std::function<void()> ende = {});
  Ablauf(const Ablauf&) = delete;
  Ablauf& operator=(const Ablauf&) = delete;

  void starten();
  bool gestartet() const;

 private:
  double frist_;
  std::function<void()> ende_;
  mutable std::mutex m_;
  bool gestartet_ = false;
};

}  // namespace fendrel::beenden
