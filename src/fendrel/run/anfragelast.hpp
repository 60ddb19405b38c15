#pragma once
// How busy the web frame is: requests in flight and when the last one began
// or ended. Daily background jobs (the backup, the payment check, the
// monthly package) commit and so make every kept page answer stale; they
// wait for a quiet moment instead of running into a burst of requests, and
// run anyway once they have waited long enough. Safe from any thread.
#include <chrono>
#include <functional>

namespace fendrel::anfragelast {

// Brackets one request; the web frame calls these around each one.
void beginn();
void ende();

// A request's bracket as a scope.
class Anfrage {
 public:
  Anfrage() { beginn(); }
  ~Anfrage() { ende(); }
  Anfrage(const Anfrage&) = delete;
  Anfrage& operator=(const Anfrage&) = delete;
};

// No request in flight, and none began or ended within `stille`.
bool ruhig(std::chrono::milliseconds stille);

// Waits up to `hoechstens` for a quiet moment of `stille`, looking every
// few milliseconds; `abbrechen` (may be empty) ends the wait early. True
// when the moment came.
bool ruhe_abwarten(std::chrono::milliseconds stille, std::chrono::milliseconds hoechstens,
                   const std::function<bool()>& abbrechen = {});

}  // namespace fendrel::anfragelast
