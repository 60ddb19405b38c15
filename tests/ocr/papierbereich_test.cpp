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

// A receipt on a bed as bright as its paper: its print is found where it is
// a tall strip on a larger bed, and nothing where print covers the page.
TEST(Papierbereich, ThePrintOfAReceiptOnABrightBed) {
  auto bett = [](const cv::Rect& druck, int zeilenabstand) {
    cv::Mat bild(3508, 2552, CV_8UC1, cv::Scalar(245));
    for (int y = druck.y; y + 12 < druck.y + druck.height; y += zeilenabstand)
      for (int x = druck.x; x + 20 < druck.x + druck.width; x += 34)
        cv::rectangle(bild, {x, y}, {x + 20, y + 24}, cv::Scalar(20), cv::FILLED);  // letters
    return bild;
  };
  const cv::Rect beleg(350, 200, 900, 3000);
  cv::Mat mit_beleg = bett(beleg, 60);
  cv::circle(mit_beleg, {200, 1200}, 40, cv::Scalar(170), cv::FILLED);  // a punched hole, grey
  auto spalte = druckspalte_finden(mit_beleg);
  ASSERT_TRUE(spalte);
  EXPECT_TRUE((*spalte & beleg) == beleg) << *spalte;  // no print lost
  EXPECT_LT(spalte->width, beleg.width + 250) << *spalte;
  EXPECT_TRUE(belegform(spalte->size()));

  const std::vector<std::pair<const char*, cv::Mat>> ohne = {
      {"a page of print", bett(cv::Rect(200, 200, 2100, 3000), 60)},
      {"a wide block of print", bett(cv::Rect(200, 200, 2100, 900), 60)},
      {"an empty bed", cv::Mat(3508, 2552, CV_8UC1, cv::Scalar(245))},
  };
  for (const auto& [was, bild] : ohne) EXPECT_FALSE(druckspalte_finden(bild)) << was;
}

}  // namespace
}  // namespace fendrel::ocr
