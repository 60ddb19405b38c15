// Cutting recognised text into search chunks, and the full-text expression
// built from a question: any bytes, small windows so that every boundary
// rule is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fendrel/rag/chunker.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t target = 1 + data[0] % 64;
  const std::size_t overlap = data[1] % 80;  // may exceed the window: each step still moves on
  const std::string roh(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string text = fendrel::util::from_u32(fendrel::util::to_u32(roh));

  auto chunks = fendrel::rag::chunk_text(text, target, overlap);
  const auto laenge = fendrel::util::codepoint_length(text);
  if (chunks.size() > laenge + 1) std::abort();
  for (const auto& c : chunks) {
    if (c.empty() || fendrel::util::codepoint_length(c) > target) std::abort();
    if (text.find(c) == std::string::npos) std::abort();
  }

  auto ausdruck = fendrel::suche::fts_ausdruck(roh);
  std::size_t anfuehrungen = 0;
  for (char ch : ausdruck) anfuehrungen += ch == '"';
  if (anfuehrungen % 2 != 0) std::abort();
  return 0;
}
