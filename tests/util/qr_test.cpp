#include "fendrel/util/qr.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fendrel::util {
namespace {

int anzahl(const std::string& text, const std::string& teil) {
  int n = 0;
  for (auto p = text.find(teil); p != std::string::npos; p = text.find(teil, p + 1)) ++n;
  return n;
}

// A 25-byte address fits a version-2 code (25 modules) at level M; with the
// quiet zone the picture is 33 modules wide. The three finder patterns put
// dark modules at three corners.
TEST(Qr, AddressBecomesAVersionTwoCodeWithFindersAndQuietZone) {
  const auto svg = qr_svg("https://192.168.1.20:8443");
  ASSERT_FALSE(svg.empty());
  EXPECT_NE(svg.find("viewBox=\"0 0 33 33\""), std::string::npos);
  for (const char* ecke : {"M4 4h1v1h-1z", "M28 4h1v1h-1z", "M4 28h1v1h-1z"})
    EXPECT_EQ(anzahl(svg, ecke), 1) << ecke;
  EXPECT_EQ(svg, qr_svg("https://192.168.1.20:8443"));
}

TEST(Qr, EmptyOrTooLongTextGivesNoCode) {
  EXPECT_EQ(qr_svg(""), "");
  EXPECT_EQ(qr_svg(std::string(4000, 'x')), "");
}

}  // namespace
}  // namespace fendrel::util
