// A typed folder address comes from a person on a page or a phone: any text
// must give an address or a sentence, never a crash; the derived forms of a
// usable network address must hold what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/filing/netzordner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto a = fendrel::netzordner::deute(text);
  if (a.netz()) {
    if (!a.fehler.empty() || a.freigabe.empty()) std::abort();
    if (a.wurzel_url().find(a.server) == std::string::npos) std::abort();
    (void)a.url();
    (void)a.unc();
    // The sentence a page shows when the share cannot be reached names it.
    if (fendrel::netzordner::hinweis_nicht_verbunden(a).find(a.server) == std::string::npos) std::abort();
  }
  return 0;
}
