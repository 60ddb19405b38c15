/*
 * Compares sequence_ratio with fixed figures. The ratio is twice the matched characters over both
 * lengths together: "muster" and "musterbau" share 6 of 6 + 9, so 12 / 15 = 0.8.
 */
#include "fendrel/util/difflib.hpp"

#include <gtest/gtest.h>

#include <string>

using fendrel::util::sequence_ratio;

namespace {

std::string wiederhole(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// Reference figures of the ratio the name thresholds were tuned against.
TEST(Difflib, RatioReferenceFigures) {
  struct Fall {
    std::string a, b;
    double ratio;
  };
  // In the long rows frequent characters cannot start a match. The first counts just the 120
  // leading a's, 240 / 510, though 50 b's would match too; the last counts only "xyz", 6 / 587.
  const Fall faelle[] = {
      {"muster", "musterbau", 0.8},
      {"kowalczykbau", "kowalczikbau", 0.9166666666666666},
      {"", "", 1.0},
      {"abc", "", 0.0},
      {"beispielwerk", "beispielwerkstatt", 0.8275862068965517},
      {"müller", "muller", 0.8333333333333334},  // code points, not bytes
      // b of 200+ elements: frequent characters are ignored (autojunk)
      {std::string(150, 'a') + std::string(100, 'b'), std::string(120, 'a') + std::string(90, 'c') + std::string(50, 'b'),
       0.47058823529411764},
      {wiederhole("the quick brown fox jumps over the lazy dog", 6),
       wiederhole("the quick brown cat jumps over the lazy dog", 5), 0.06765327695560254},
      {wiederhole("ab", 150) + "xyz", wiederhole("ba", 140) + "xyzq", 0.010221465076660987},
  };
  for (const auto& f : faelle) {
    EXPECT_DOUBLE_EQ(sequence_ratio(f.a, f.b), f.ratio) << f.a.substr(0, 20) << " / " << f.b.substr(0, 20);
  }
}
