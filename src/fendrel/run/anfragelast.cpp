/*
 * Tracks load with two atomics, the number of running requests and the time of the last begin or
 * end. beginn and ende update them, ruhig judges them, and ruhe_abwarten polls ruhig until it
 * agrees, time is up or the caller cancels.
 */
#include "fendrel/run/anfragelast.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace fendrel::anfragelast {

namespace {

using Uhr = std::chrono::steady_clock;

std::atomic<std::int64_t> laufend{0};
// steady-clock nanoseconds of the last begin or end; 0 before the first
std::atomic<std::int64_t> zuletzt{0};

std::int64_t jetzt_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Uhr::now().time_since_epoch()).count();
}

}  // namespace

void beginn() {
  laufend.fetch_add(1, std::memory_order_relaxed);
  zuletzt.store(jetzt_ns(), std::memory_order_relaxed);
}

void ende() {
  zuletzt.store(jetzt_ns(), std::memory_order_relaxed);
  laufend.fetch_sub(1, std::memory_order_relaxed);
}

bool ruhig(std::chrono::milliseconds stille) {
  if (laufend.load(std::memory_order_relaxed) > 0) return false;
  const auto z = zuletzt.load(std::memory_order_relaxed);
  // Before the first request there is no time to measure from, so that counts as quiet at once.
  return z == 0 || jetzt_ns() - z >= std::chrono::duration_cast<std::chrono::nanoseconds>(stille).count();
}

bool ruhe_abwarten(std::chrono::milliseconds stille, std::chrono::milliseconds hoechstens,
                   const std::function<bool()>& abbrechen) {
  const auto bis = Uhr::now() + hoechstens;
  // A stille of 2 s would give steps of 500 ms, cut to 100; 10 ms would give 2, raised to 5.
  const auto schritt = std::clamp(stille / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(100));
  for (;;) {
    if (ruhig(stille)) return true;
    if (Uhr::now() >= bis || (abbrechen && abbrechen())) return false;
    std::this_thread::sleep_for(schritt);
  }
}

}  // namespace fendrel::anfragelast
