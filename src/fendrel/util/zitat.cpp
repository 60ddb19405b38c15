/*
 * Puts a text between quotes and replaces one special character in a single pass; the public
 * functions choose the quote, the character and its replacement.
 */
#include "fendrel/util/zitat.hpp"

namespace fendrel::util {

namespace {

// `s` between two `rand` characters, each `besonders` in it written as `ersatz`.
std::string zitiert(std::string_view s, char rand, char besonders, std::string_view ersatz) {
  std::string out(1, rand);
  for (char c : s) {
    if (c == besonders) out += ersatz;
    else out += c;
  }
  return out + rand;
}

}  // namespace

// A POSIX single-quoted word cannot contain its quote, so it is closed, an escaped quote added and
// reopened: it's becomes 'it'\''s'.
std::string sh_zitat(std::string_view s) { return zitiert(s, '\'', '\'', "'\\''"); }

std::string cmd_zitat(std::string_view s) { return zitiert(s, '"', '%', "%%"); }

std::string ps_zitat(std::string_view s) { return zitiert(s, '\'', '\'', "''"); }

std::string csv_feld(std::string_view s, char trenner) {
  // With ";" as separator, a,b stays bare.
  if (s.find_first_of(std::string{trenner, '"', '\r', '\n'}) == std::string_view::npos) return std::string(s);
  return zitiert(s, '"', '"', "\"\"");
}

}  // namespace fendrel::util
