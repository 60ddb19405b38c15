// The frozen state of a received invoice (a partner's register row): thawing
// it either refuses with an error or gives an invoice, whatever the text;
// nothing crashes, hangs or reads out of bounds.
#include <cstdint>
#include <string>

#include "fendrel/rechnungen/stand.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto r = rechnungen::stand::auftauen(text);
    (void)rechnungen::stand::einfrieren(r);
  } catch (const std::exception&) {
  }
  return 0;
}
