/*
 * Cuts a text into trimmed, overlapping windows of code points. `chunk_text` converts to UTF-32
 * and moves a window forward, while `zuletzt` looks for a separator in the window's second half to
 * end it there. Without one, the cut falls at the full target length.
 */
#include "fendrel/rag/chunker.hpp"

#include <algorithm>
#include <string_view>

#include "fendrel/util/text.hpp"

namespace fendrel::rag {

namespace {

std::u32string trimmed(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && util::is_space(s[a])) ++a;
  while (b > a && util::is_space(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

// Start of the last occurrence of `sep` lying wholly inside [lo, hi), or npos.
std::size_t zuletzt(const std::u32string& s, std::u32string_view sep, std::size_t lo, std::size_t hi) {
  if (hi < lo + sep.size()) return std::u32string::npos;
  auto pos = std::u32string_view(s).substr(0, hi).rfind(sep, hi - sep.size());
  if (pos == std::u32string::npos || pos < lo) return std::u32string::npos;
  return pos;
}

}  // namespace

std::vector<std::string> chunk_text(const std::string& text, std::size_t target, std::size_t overlap) {
  std::vector<std::string> out;
  auto t = trimmed(util::to_u32(text));
  if (t.empty()) return out;
  if (t.size() <= target || target == 0) {
    out.push_back(util::from_u32(t));
    return out;
  }
  // In order of preference: an empty line at 1600 wins over a sentence end at 2900.
  static const std::u32string_view GRENZEN[] = {U"\n\n", U"\n", U". "};
  std::size_t start = 0;
  for (;;) {
    std::size_t ende = std::min(start + target, t.size());
    if (ende < t.size()) {
      for (auto sep : GRENZEN) {
        auto pos = zuletzt(t, sep, start + target / 2, ende);
        if (pos != std::u32string::npos) {
          ende = pos + sep.size();
          break;
        }
      }
    }
    auto stueck = trimmed(std::u32string_view(t).substr(start, ende - start));
    if (!stueck.empty()) out.push_back(util::from_u32(stueck));
    if (ende >= t.size()) break;
    // The next piece starts `overlap` characters before this end: after 3000 with an overlap of
    // 300, at 2700. `start + 1` keeps the loop advancing when the overlap is as long as the piece.
    start = std::max(ende > overlap ? ende - overlap : 0, start + 1);
  }
  return out;
}

}  // namespace fendrel::rag
