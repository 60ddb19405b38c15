// A model's answer text read as RawExtraction and written back with dumps:
// only the documented exceptions may come out.
#include <cstdint>
#include <string_view>

#include "fendrel/core/models.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto raw = fendrel::models::from_json_text<fendrel::models::RawExtraction>(text);
    (void)fendrel::util::dumps(raw.to_json());
  } catch (const fendrel::models::ValidationError&) {
  } catch (const fendrel::util::JsonError&) {
  }
  try {
    (void)fendrel::util::dumps(fendrel::util::loads(text), {.sort_keys = true, .indent = 1});
  } catch (const nlohmann::json::exception&) {
  } catch (const fendrel::util::JsonError&) {
  }
  return 0;
}
