#include "fendrel/ocr/papierbereich.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace fendrel::ocr {
namespace {

// A scanner bed of the given grey with light "receipts" on it, each printed
// with dark lines of text.
cv::Mat scan(int grau, const std::vector<std::pair<cv::Rect, int>>& blaetter) {
  cv::Mat bild(1750, 1275, CV_8UC3, cv::Scalar(grau, grau, grau));
  for (const auto& [r, hell] : blaetter) {
    bild(r).setTo(cv::Scalar(hell, hell, hell));
    for (int y = r.y + 40; y + 20 < r.y + r.height; y += 45)
      cv::rectangle(bild, {r.x + 30, y}, {r.x + r.width - 60, y + 6}, cv::Scalar(30, 30, 30),
                    cv::FILLED);
  }
  return bild;
}

TEST(Papierbereich, AReceiptOnADarkBedIsCutOutWithAMargin) {
  const cv::Rect beleg(800, 0, 400, 1300);  // touching the scan's top edge
  auto b = papierbereich_finden(scan(60, {{beleg, 235}}));
  ASSERT_TRUE(b);
  EXPECT_TRUE((b->rechteck & beleg) == beleg) << b->rechteck;  // nothing of the paper lost
  EXPECT_LT(b->rechteck.width, beleg.width + 60);
  EXPECT_LT(b->rechteck.height, beleg.height + 60);
  EXPECT_TRUE(belegform(b->rechteck.size()));

  // On a sheet of grey card that itself lies on the dark bed: the receipt, not the card.
  cv::Mat mit_beleg = scan(40, {{beleg, 240}});
  cv::Mat karte = mit_beleg(cv::Rect(500, 0, 775, 1750));
  cv::Mat grau;
  cv::cvtColor(karte, grau, cv::COLOR_BGR2GRAY);
  karte.setTo(cv::Scalar(170, 170, 170), grau == 40);
  auto innen = papierbereich_finden(mit_beleg);
  ASSERT_TRUE(innen);
  EXPECT_TRUE((innen->rechteck & beleg) == beleg) << innen->rechteck;
  EXPECT_LT(innen->rechteck.width, beleg.width + 60) << innen->rechteck;
}

TEST(Papierbereich, NothingIsCutWhereTheRegionIsNotClear) {
  struct Fall {
    const char* was;
    cv::Mat bild;
  };
  const std::vector<Fall> faelle = {
      {"paper fills the picture", scan(235, {{cv::Rect(20, 20, 1235, 1710), 235}})},
      {"paper as bright as the bed", scan(225, {{cv::Rect(800, 100, 400, 1300), 235}})},
      {"two receipts side by side",
       scan(60, {{cv::Rect(100, 100, 400, 1300), 235}, {cv::Rect(700, 100, 400, 1200), 235}})},
      {"an empty bed", scan(60, {})},
      {"a tiny label", scan(60, {{cv::Rect(100, 100, 120, 90), 235}})},
  };
  for (const auto& f : faelle) EXPECT_FALSE(papierbereich_finden(f.bild)) << f.was;
  EXPECT_FALSE(papierbereich_finden(cv::Mat()));
}

TEST(Papierbereich, ReceiptShape) {
  EXPECT_TRUE(belegform({880, 2800}));
  EXPECT_TRUE(belegform({500, 1000}));
  EXPECT_FALSE(belegform({2480, 3508}));  // an A4 page
  EXPECT_FALSE(belegform({2800, 880}));
  EXPECT_FALSE(belegform({0, 0}));
}

}  // namespace
}  // namespace fendrel::ocr
