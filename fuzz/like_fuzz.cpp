// The case-folding LIKE gets patterns from searches and model-written SQL:
// any pattern, text and escape must give an answer quickly, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fendrel/db/connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto teil = in.find('\0');
  std::string_view pattern = in.substr(0, teil);
  std::string_view text = teil == std::string_view::npos ? std::string_view() : in.substr(teil + 1);
  std::optional<std::string_view> escape;
  if (!pattern.empty() && (static_cast<unsigned char>(pattern[0]) & 1)) escape = pattern.substr(0, 1);
  try {
    fendrel::db::like(pattern, text, escape);
  } catch (const fendrel::db::DbFehler&) {
  }
  return 0;
}
