// Settings text from outside: any input either loads or fails with ConfigError,
// and whatever loads is written back as TOML that loads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel::config;
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    Settings s = parse_settings(text, "/nonexistent");
    std::string out = to_toml(s);
    Settings t = parse_settings(out, "/nonexistent");
    if (to_toml(t) != out) std::abort();
  } catch (const ConfigError&) {
  }
  return 0;
}
