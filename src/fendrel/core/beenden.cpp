#include "fendrel/core/beenden.hpp"

#include <atomic>

namespace fendrel::beenden {
namespace {
std::atomic<bool> stopp{false};
}

void pruefe() {
  if (stopp.load()) throw Angehalten();
}
bool angefordert() { return stopp.load(); }
void anfordern(bool an) { stopp.store(an); }

}  // namespace fendrel::beenden
