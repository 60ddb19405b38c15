/*
 * Measures how alike two texts are from the characters they share in matching blocks. matches()
 * asks longest() for the best block in a pair of ranges, then repeats this on the parts left and
 * right of it, and sequence_ratio() turns the total into a figure from 0 to 1. "abcd" and "bcde"
 * share "bcd", which gives 2 * 3 / 8 = 0.75.
 */
#include "fendrel/util/difflib.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fendrel/util/text.hpp"

namespace fendrel::util {

namespace {

// Holds views only, so both texts must outlive it. The index covers b alone, and so does the
// dropping of frequent characters, which means that swapping a and b can change the result.
struct Matcher {
  std::u32string_view a, b;
  std::unordered_map<char32_t, std::vector<size_t>> b2j;

  Matcher(std::u32string_view a_, std::u32string_view b_) : a(a_), b(b_) {
    // Positions are added in rising order; longest() relies on that when it stops at the first one
    // past bhi.
    for (size_t i = 0; i < b.size(); ++i) b2j[b[i]].push_back(i);
    // autojunk: elements making up more than 1% of a long b are dropped
    const size_t n = b.size();
    if (n >= 200) {
      const size_t ntest = n / 100 + 1;
      for (auto it = b2j.begin(); it != b2j.end();) {
        // With n = 200, ntest is 3, so a character that occurs four times is dropped.
        if (it->second.size() > ntest)
          it = b2j.erase(it);
        else
          ++it;
      }
    }
  }

  // find_longest_match. There is no junk function, so only the extension
  // over equal non-junk elements applies; elements dropped as popular are
  // not junk and may still be taken in by it.
  std::tuple<size_t, size_t, size_t> longest(size_t alo, size_t ahi, size_t blo, size_t bhi) const {
    size_t besti = alo, bestj = blo, bestsize = 0;
    std::unordered_map<size_t, size_t> j2len, newj2len;
    for (size_t i = alo; i < ahi; ++i) {
      newj2len.clear();
      auto it = b2j.find(a[i]);
      if (it != b2j.end()) {
        for (size_t j : it->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          size_t k = 1;
          if (j > 0) {
            auto p = j2len.find(j - 1);
            // j2len holds the lengths of runs that end at the previous character of a, keyed by
            // their end in b. A match at j extends the run that ended at j - 1.
            if (p != j2len.end()) k = p->second + 1;
          }
          newj2len[j] = k;
          // The strict comparison keeps the first of several equally long blocks.
          if (k > bestsize) {
            besti = i + 1 - k;
            bestj = j + 1 - k;
            bestsize = k;
          }
        }
      }
      std::swap(j2len, newj2len);
    }
    while (besti > alo && bestj > blo && a[besti - 1] == b[bestj - 1]) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi && a[besti + bestsize] == b[bestj + bestsize]) ++bestsize;
    return {besti, bestj, bestsize};
  }

  size_t matches() const {
    size_t total = 0;
    std::vector<std::tuple<size_t, size_t, size_t, size_t>> queue{{0, a.size(), 0, b.size()}};
    while (!queue.empty()) {
      auto [alo, ahi, blo, bhi] = queue.back();
      queue.pop_back();
      auto [i, j, k] = longest(alo, ahi, blo, bhi);
      if (k) {
        total += k;
        // Ranges with an empty side cannot match and are not queued. The order of the queue does
        // not affect the total.
        if (alo < i && blo < j) queue.emplace_back(alo, i, blo, j);
        if (i + k < ahi && j + k < bhi) queue.emplace_back(i + k, ahi, j + k, bhi);
      }
    }
    return total;
  }
};

}  // namespace

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const size_t len = a.size() + b.size();
  if (len == 0) return 1.0;
  Matcher m(a, b);
  return 2.0 * static_cast<double>(m.matches()) / static_cast<double>(len);
}

double sequence_ratio(std::string_view a, std::string_view b) {
  // Named locals keep the decoded text alive while the views are in use.
  const std::u32string ua = to_u32(a), ub = to_u32(b);
  return sequence_ratio(std::u32string_view(ua), std::u32string_view(ub));
}

}  // namespace fendrel::util
