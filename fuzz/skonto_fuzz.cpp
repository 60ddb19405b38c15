// Random document text into the readers of cash-discount terms and of the
// payment method: they must never crash, hang or raise, and whatever they
// read must be within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fendrel/finance/skonto.hpp"
#include "fendrel/finance/zahlungsart.hpp"

using namespace fendrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = skonto::erkenne(text)) {
    if (b->satz <= util::Decimal(0) || b->satz > util::Decimal(20)) std::abort();
    if (b->frist_tage && (*b->frist_tage <= 0 || *b->frist_tage > 365)) std::abort();
    if (!b->frist_tage && !b->frist_datum) std::abort();
    if (b->frist_tage && b->zahlungsziel_tage && *b->zahlungsziel_tage <= *b->frist_tage) std::abort();
  }
  if (auto z = skonto::zahlungsziel_aus(text); z && (*z < 1 || *z > 365)) std::abort();
  (void)skonto::ohne_skonto(text);
  (void)skonto::satz_text(text);
  const auto art = zahlungsart::erkenne(std::string(text), "INCOMING_INVOICE");
  if (!zahlungsart::gueltig(art)) std::abort();
  return 0;
}
