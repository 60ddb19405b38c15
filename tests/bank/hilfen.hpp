#pragma once
// Small helpers shared by the statement reader tests.
#include <chrono>
#include <functional>
#include <string>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/util/decimal.hpp"

namespace fendrel::bank::test {

inline Datum d(int y, unsigned m, unsigned t) {
  namespace chr = std::chrono;
  return Datum{chr::year{y}, chr::month{m}, chr::day{t}};
}
inline util::Decimal dez(const char* s) { return util::Decimal::from_string(s); }

// The message of the read failure `f` raises, or "(kein Fehler)".
inline std::string fehler_von(const std::function<void()>& f) {
  try {
    f();
  } catch (const LeseFehler& e) {
    return e.what();
  }
  return "(kein Fehler)";
}

}  // namespace fendrel::bank::test
