/*
 * Runs the receipt detection on a generated photo with known corners and checks the outline it
 * finds, the source it names and the share of text inside. The test is skipped where tesseract is
 * not installed.
 */
#include "fendrel/belegzuschnitt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>

#include "fendrel/ocr/tesseract.hpp"
#include "support/belegfoto.hpp"

namespace fendrel::belegzuschnitt {
namespace {

Ecken rechteck(double x0, double y0, double x1, double y1) {
  return {Punkt{x0, y0}, Punkt{x1, y0}, Punkt{x1, y1}, Punkt{x0, y1}};
}

// Returns the largest distance between corners with the same index, so one bad corner is not
// averaged away, and correct corners in another order count as wrong.
double groesste_abweichung(const Ecken& e, const std::array<cv::Point2d, 4>& wahr) {
  double d = 0;
  for (std::size_t i = 0; i < 4; ++i) d = std::max(d, std::hypot(e[i].x - wahr[i].x, e[i].y - wahr[i].y));
  return d;
}

bool tesseract_da() { return ocr::tesseract_pfad().has_value(); }

TEST(BelegfotoErkennung, PhotographedReceiptOnATableGivesItsFourCorners) {
  if (!tesseract_da()) GTEST_SKIP() << "tesseract fehlt";
  auto foto = test::belegfoto();
  auto b = erkennen(foto.bild);
  for (auto& z : b.protokoll) std::cerr << z << "\n";
  ASSERT_EQ(b.zustand, "fund") << b.grund;
  ASSERT_TRUE(b.ecken);
  EXPECT_LT(groesste_abweichung(*b.ecken, foto.ecken), 12.0);
  EXPECT_EQ(b.quelle, "masken");
  EXPECT_GE(b.text_innen, 0.9);
  EXPECT_EQ(b.bezug_breite, 1600);
  EXPECT_EQ(b.bezug_hoehe, 1200);
}

}  // namespace
}  // namespace fendrel::belegzuschnitt
