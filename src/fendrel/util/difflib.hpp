#pragma once
// Ratcliff/Obershelp similarity: 2*M/T over the longest matching blocks, the
// leftmost longest block first (no junk function, autojunk on). Thresholds such as 0.88 in name
// matching were tuned against exactly this figure, including the heuristic
// that ignores very frequent characters of the second sequence once it has
// 200 or more elements (Difflib.RatioReferenceFigures pins it).
#include <string_view>

namespace fendrel::util {

// Ratio over Unicode code points of two UTF-8 strings: 2*M / (len(a)+len(b)),
// 1.0 when both are empty.
double sequence_ratio(std::string_view a, std::string_view b);
double sequence_ratio(std::u32string_view a, std::u32string_view b);

}  // namespace fendrel::util
