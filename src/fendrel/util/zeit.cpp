/*
 * Formats local time through localtime_r, which fills the caller's own struct instead of a shared
 * one.
 */
#include "fendrel/util/zeit.hpp"

namespace fendrel::util {

std::tm lokal(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string lokale_zeit(const char* format, std::time_t t) {
  const std::tm tm = lokal(t);
  char buf[64];
  // strftime returns 0 when text and terminator exceed 64 bytes; the result is then empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace fendrel::util
