#pragma once
// A list of words and phrases found in a text as whole words,
// case-insensitively; letters of every script are word characters. Each
// entry is a piece of our pattern dialect ("faktur\\w*", "ec[- ]?karte"), so
// a list reads as the words it looks for. Patterns that must not be bounded
// by word edges are given apart and stand beside the words as they are.
// An empty list finds nothing.
#include <initializer_list>
#include <string>
#include <string_view>

#include "fendrel/util/regex.hpp"

namespace fendrel::util {

class Wortliste {
 public:
  // Throws RegexError for an entry that is no valid pattern.
  Wortliste(std::initializer_list<std::string_view> woerter, std::initializer_list<std::string_view> ungebunden = {},
            unsigned flags = re_none);

  // Whether any entry stands in the text. Matcher failures throw RegexError
  // as Regex::search does.
  bool in(std::string_view text) const { return muster_.search(text).has_value(); }
  const std::string& pattern() const { return muster_.pattern(); }

 private:
  Regex muster_;
};

}  // namespace fendrel::util
