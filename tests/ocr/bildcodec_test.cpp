// Our codecs against OpenCV's own (linked by the tests only) as an independent
// second implementation: what one writes, the other must read back.
#include "fendrel/ocr/bildcodec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "support/tempdir.hpp"

namespace {

using namespace fendrel::ocr;

// Odd and unequal sides make swapped dimensions or wrong row padding show up. randu leaves out its
// upper bound, so 256 gives the full range 0 to 255.
cv::Mat muster(int typ) {
  cv::Mat m(37, 53, typ);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  return m;
}

std::string als_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The largest difference in a single channel value. A different size or type gives 1e9, so an
// empty image from a failed decode misses each limit used here instead of making cv::norm throw.
double groesste_abweichung(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_INF);
}

TEST(Bildcodec, ReadsWhatOpenCvWritesLosslessFormatsExactly) {
  struct Fall {
    const char* endung;
    int typ;
  };
  for (const Fall& f : {Fall{".png", CV_8UC1}, Fall{".png", CV_8UC3}, Fall{".png", CV_8UC4},
                        Fall{".tif", CV_8UC1}, Fall{".tif", CV_8UC3}, Fall{".tif", CV_8UC4},
                        Fall{".webp", CV_8UC3}}) {
    SCOPED_TRACE(std::string(f.endung) + " channels " + std::to_string(CV_MAT_CN(f.typ)));
    auto bild = muster(f.typ);
    std::vector<std::uint8_t> datei;
    // A WebP quality above 100 selects lossless coding, without which a difference of 0 could not
    // be expected. PNG and TIFF have no use for the setting.
    ASSERT_TRUE(cv::imencode(f.endung, bild, datei, {cv::IMWRITE_WEBP_QUALITY, 101}));  // WebP lossless
    EXPECT_EQ(groesste_abweichung(bildcodec::dekodieren(als_text(datei)), bild), 0);
  }
}

TEST(Bildcodec, JpegRoundTripsBothWaysWithinCompressionNoise) {
  // A smooth gradient, because JPEG would change random noise far too much for a tight limit. The
  // largest values are 95 * 2 = 190 and 63 * 3 = 189, so nothing wraps around at 255.
  cv::Mat glatt(64, 96, CV_8UC3);
  for (int y = 0; y < glatt.rows; ++y)
    for (int x = 0; x < glatt.cols; ++x) glatt.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 2, y * 3, 128);
  std::vector<std::uint8_t> von_opencv;
  ASSERT_TRUE(cv::imencode(".jpg", glatt, von_opencv, {cv::IMWRITE_JPEG_QUALITY, 95}));
  EXPECT_LT(groesste_abweichung(bildcodec::dekodieren(als_text(von_opencv)), glatt), 24);

  auto unsere = bildcodec::jpeg(glatt, 95);
  ASSERT_FALSE(unsere.empty());
  EXPECT_LT(groesste_abweichung(cv::imdecode(unsere, cv::IMREAD_UNCHANGED), glatt), 24);

  cv::Mat grau(40, 40, CV_8UC1, cv::Scalar(200));
  auto g = bildcodec::dekodieren(als_text(bildcodec::jpeg(grau, 90)));
  // A grey JPEG must stay at one channel and not be widened to colour.
  EXPECT_EQ(g.channels(), 1);
  EXPECT_LT(groesste_abweichung(g, grau), 3);
}

TEST(Bildcodec, PngAndPnmWeWriteReadBackExactly) {
  for (int typ : {CV_8UC1, CV_8UC3, CV_8UC4}) {
    auto bild = muster(typ);
    EXPECT_EQ(groesste_abweichung(cv::imdecode(bildcodec::png(bild), cv::IMREAD_UNCHANGED), bild), 0);
  }
  // No four-channel case here: the PGM and PPM kinds of PNM hold grey or colour without alpha.
  for (int typ : {CV_8UC1, CV_8UC3}) {
    auto bild = muster(typ);
    EXPECT_EQ(groesste_abweichung(cv::imdecode(bildcodec::pnm(bild), cv::IMREAD_UNCHANGED), bild), 0);
  }
}

TEST(Bildcodec, KindComesFromTheBytesAndBadInputGivesAnEmptyImage) {
  fendrel::test::TempDir dir;
  auto bild = muster(CV_8UC3);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(cv::imencode(".png", bild, png));
  {
    // The inner block closes the stream, so the file is complete before lesen opens it.
    std::ofstream out(dir / "eigentlich_png.jpg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  EXPECT_EQ(groesste_abweichung(bildcodec::lesen(dir / "eigentlich_png.jpg"), bild), 0);

  std::vector<std::uint8_t> jpg;
  ASSERT_TRUE(cv::imencode(".jpg", bild, jpg));
  // The cut PNG still has its signature and size header, which end at byte 33, but not its pixels.
  // The last entry is a bare TIFF header whose first directory would start at byte 8, just where
  // the data ends; its length is given because the string contains zero bytes.
  const std::string kaputt[] = {"", "kein Bild", als_text(png).substr(0, 60), als_text(jpg).substr(0, 40),
                                std::string("II*\0\x08\0\0\0", 8)};
  for (const auto& daten : kaputt) EXPECT_TRUE(bildcodec::dekodieren(daten).empty());
  EXPECT_TRUE(bildcodec::lesen(dir / "fehlt.png").empty());
  EXPECT_TRUE(bildcodec::png(cv::Mat()).empty());
  // 16-bit pixels are refused with an empty result, like the empty image above.
  EXPECT_TRUE(bildcodec::jpeg(cv::Mat(4, 4, CV_16UC1)).empty());
}

}  // namespace
