/*
 * Builds one pattern from both lists and compiles it when the object is made, so a search runs a
 * single regex. The entries "rechnung" and "faktur\\w*" with the unbounded "€" become
 * \b(?:rechnung|faktur\w*)\b|€.
 */
#include "fendrel/util/wortliste.hpp"

namespace fendrel::util {

namespace {

std::string muster(std::initializer_list<std::string_view> woerter, std::initializer_list<std::string_view> ungebunden) {
  std::string m;
  auto anhaengen = [&m](std::string_view teil) {
    if (!m.empty()) m += '|';
    m += teil;
  };
  if (woerter.size() > 0) {
    // Without the group the word edges would bind only to the first and last entry.
    std::string gruppe = "\\b(?:";
    bool erstes = true;
    for (auto w : woerter) {
      if (!erstes) gruppe += '|';
      gruppe += w;
      erstes = false;
    }
    anhaengen(gruppe + ")\\b");
  }
  for (auto u : ungebunden) anhaengen(u);
  return m.empty() ? "(?!)" : m;  // an empty list finds nothing
}

}  // namespace

Wortliste::Wortliste(std::initializer_list<std::string_view> woerter, std::initializer_list<std::string_view> ungebunden,
                     unsigned flags)
    : muster_(muster(woerter, ungebunden), flags | re_icase) {}

}  // namespace fendrel::util
