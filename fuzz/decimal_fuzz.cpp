// Decimal::parse on arbitrary text: no crash, and whatever parses prints
// back to the same value.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fendrel/util/decimal.hpp"

using fendrel::util::Decimal;
using fendrel::util::DecimalError;
using fendrel::util::Rounding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = Decimal::parse(text);
  if (!d) return 0;
  // Scientific text keeps the exponent; plain notation drops a negative scale.
  auto back = Decimal::parse(d->to_scientific_string());
  if (!back || *back != *d || back->scale() != d->scale()) std::abort();
  // (and may then need more digits than a coefficient holds: 1E+80).
  auto plain = Decimal::parse(d->to_string());
  if (!plain && d->scale() >= 0) std::abort();
  if (plain && (*plain != *d || plain->scale() != std::max(0, d->scale()))) std::abort();
  try {
    for (auto r : {Rounding::half_up, Rounding::half_even, Rounding::down}) {
      Decimal q = d->quantize(2, r);
      if ((q - *d).abs() > Decimal::from_string("0.01")) std::abort();
    }
    (void)Decimal::divide(*d + Decimal(1), Decimal::from_string("0.07"), 4);
    (void)(*d * *d);
  } catch (const DecimalError&) {
  }
  return 0;
}
