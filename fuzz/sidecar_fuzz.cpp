// Sidecar files read back from disk: the readers never fail on any text, and
// whatever text a field holds comes back unchanged through the front matter.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/intake/sidecar.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fendrel;
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)sidecar::parse_frontmatter(text);
  (void)sidecar::parse_corrections(text);

  std::string wert = util::sanitize_utf8(text);
  if (wert.empty()) return 0;
  models::DocumentRecord d;
  d.file_name = wert;
  d.original_path = text;  // a path is bytes: it comes back byte for byte
  models::ExtractionRecord e;
  e.supplier = wert;
  auto fm = sidecar::parse_frontmatter(sidecar::build_markdown(d, e, {}, {{wert, "manuell"}}));
  if (!fm.contains("supplier") || fm["supplier"] != wert || fm["datei"] != wert || fm["schlagworte"][0] != wert)
    std::abort();
  if (fm["original"] != wert) std::abort();
  if (util::is_valid_utf8(text) == fm.contains("original_bytes")) std::abort();
  if (fm.contains("original_bytes") &&
      util::bytes_aus_json(util::Json{{"bytes", fm["original_bytes"]}}) != text)
    std::abort();
  return 0;
}
