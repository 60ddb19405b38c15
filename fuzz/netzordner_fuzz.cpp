// A typed folder address comes from a person on a page or a phone: any text
// must give an address or a sentence, never a crash; the derived forms of a
// usable network address must hold what was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/filing/netzordner.hpp"
#include "fendrel/util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto a = fendrel::netzordner::deute(text);
  if (a.netz()) {
    if (!a.fehler.empty() || a.freigabe.empty()) std::abort();
    if (a.wurzel_url().find(a.server) == std::string::npos) std::abort();
    (void)a.url();
    (void)a.unc();
    // Typed text reaches us as valid UTF-8 (it comes out of a JSON body);
    // raw bytes are replaced rather than refused here.
    (void)a.to_json().dump(-1, ' ', false, fendrel::util::Json::error_handler_t::replace);
  }
  return 0;
}
