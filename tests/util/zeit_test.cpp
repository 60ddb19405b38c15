/*
 * Checks local-time formatting with the process zone switched to Europe/Berlin, then puts the
 * earlier TZ back.
 */
#include "fendrel/util/zeit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fendrel::util {
namespace {

TEST(Zeit, LocalTimeTextFollowsTheZone) {
  const char* vorher = std::getenv("TZ");
  // Copied before setenv runs, because changing the environment may invalidate the pointer getenv
  // returned.
  std::string alt = vorher ? vorher : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  EXPECT_EQ(lokale_zeit_iso(0), "1970-01-01T01:00:00");
  EXPECT_EQ(lokale_zeit("%d.%m.%Y %H:%M", 1719792000), "01.07.2024 02:00");  // summer time
  EXPECT_EQ(lokal(1719792000).tm_hour, 2);
  if (vorher) ::setenv("TZ", alt.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(heute_iso().size(), 10u);
}

}  // namespace
}  // namespace fendrel::util
