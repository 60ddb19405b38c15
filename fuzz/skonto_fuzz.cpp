// Random document text into the reading of cash-discount terms: it must
// never crash, hang or raise, and whatever it reads must be within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fendrel/finance/skonto.hpp"

using namespace fendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = skonto::erkenne(text)) {
    if (b->satz <= util::Decimal(0) || b->satz > util::Decimal(20)) std::abort();
    if (b->frist_tage && (*b->frist_tage <= 0 || *b->frist_tage > 365)) std::abort();
    if (!b->frist_tage && !b->frist_datum) std::abort();
  }
  if (auto z = skonto::zahlungsziel_aus(text); z && (*z < 1 || *z > 365)) std::abort();
  return 0;
}
