// Kind and capture date of single files: names, EXIF values, PDF bytes and
// real files of each kind.
#include "fendrel/ocr/dateiart.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

TEST(Dateiart, DatesFromFileNames) {
  struct Fall {
    const char* name;
    std::optional<std::string> datum;
  };
  // Only the day is taken from a name; the time is set to midnight even where the name has one, as
  // in IMG_20230501_120000.
  for (const auto& f : std::vector<Fall>{
           {"Bildschirmfoto 2023-06-16 um 10.12.33.png", "2023-06-16T00:00:00"},
           {"Screenshot_20240102-101010.png", "2024-01-02T00:00:00"},
           {"IMG_20230501_120000.jpg", "2023-05-01T00:00:00"},
           {"IMG_20230230_120000.jpg", std::nullopt},  // impossible, no later pattern
           {"Screen Shot 2022-03-04 at 1.02.03 PM.png", "2022-03-04T00:00:00"},
           {"scan_20211224_081500.pdf", "2021-12-24T00:00:00"},
           {"rechnung.pdf", std::nullopt}})
    EXPECT_EQ(ocr::dateiart::datum_aus_name(f.name), f.datum) << f.name;
}

TEST(Dateiart, ExifTimesAndCameras) {
  // Colons and hyphens both separate the date, and a date without a time gets midnight. The year
  // 1999 is refused, although the value is well formed.
  EXPECT_EQ(ocr::dateiart::exif_zeit("2023:06:16 10:12:33"), "2023-06-16T10:12:33");
  EXPECT_EQ(ocr::dateiart::exif_zeit("2023-06-16 10:12:33\0"), "2023-06-16T10:12:33");
  EXPECT_EQ(ocr::dateiart::exif_zeit("2023:06:16"), "2023-06-16T00:00:00");
  EXPECT_EQ(ocr::dateiart::exif_zeit("1999:12:31 23:59:59"), std::nullopt);
  EXPECT_EQ(ocr::dateiart::exif_zeit("    "), std::nullopt);
  // The maker is put in front only if the model does not already begin with it, so "Apple" is not
  // doubled.
  EXPECT_EQ(ocr::dateiart::kamera_aus("Apple", "Apple iPhone 12"), "Apple iPhone 12");
  EXPECT_EQ(ocr::dateiart::kamera_aus("Canon", "EOS 5D"), "Canon EOS 5D");
  EXPECT_EQ(ocr::dateiart::kamera_aus("", ""), std::nullopt);
}

TEST(Dateiart, KindsOfRealFiles) {
  test::TempDir tmp;
  test::png_mit_text(tmp / "Bildschirmfoto 2023-06-16 um 10.12.33.png", {"Hallo"});
  auto a = ocr::dateiart::lies(tmp / "Bildschirmfoto 2023-06-16 um 10.12.33.png");
  EXPECT_EQ(a.art, "screenshot");
  EXPECT_EQ(a.aufgenommen, "2023-06-16T00:00:00");
  EXPECT_EQ(a.quelle, "dateiname");
  EXPECT_TRUE(a.breite && *a.breite > 0);

  // the arrival name decides, not the stored name
  fs::copy_file(tmp / "Bildschirmfoto 2023-06-16 um 10.12.33.png", tmp / "abc_bild.png");
  // The third argument is the name under which the file arrived. "abc_bild.png" has no date, so
  // the day can only come from there.
  auto b = ocr::dateiart::lies(tmp / "abc_bild.png", "", "IMG_20220101_101010.png");
  EXPECT_EQ(b.aufgenommen, "2022-01-01T00:00:00");
  EXPECT_EQ(b.art, "screenshot");  // a PNG without camera

  // The unnamed stream closes at the end of the statement, so the PDF is complete before it is
  // read. Its time is kept as written, 10:12:33, and the +02'00' is dropped.
  std::ofstream(tmp / "d.pdf") << "%PDF-1.4\n1 0 obj << /CreationDate (D:20230616101233+02'00') >>\n";
  auto p = ocr::dateiart::lies(tmp / "d.pdf");
  EXPECT_EQ(p.art, "dokument");
  EXPECT_EQ(p.aufgenommen, "2023-06-16T10:12:33");
  EXPECT_EQ(p.quelle, "pdf");
  // Naming a text recognition engine as the second argument turns the same PDF from "dokument"
  // into "scan".
  EXPECT_EQ(ocr::dateiart::lies(tmp / "d.pdf", "tesseract").art, "scan");

  // a large PDF: the date in its first 256 KiB counts, one in the middle not
  {
    std::ofstream g(tmp / "gross.pdf", std::ios::binary);
    // The date at the start has only a year and yields nothing. The complete one lies 5 MiB in
    // with 1 MiB after it, so finding no date shows that it was not used.
    g << "%PDF-1.4\n/CreationDate (D:2021)\n" << std::string(5 * 1024 * 1024, ' ') << "/CreationDate(D:20220101)\n"
      << std::string(1024 * 1024, ' ');
  }
  EXPECT_EQ(ocr::dateiart::lies(tmp / "gross.pdf").aufgenommen, std::nullopt);

  // Two letters are no readable Word file, so the kind does not depend on the content being valid.
  std::ofstream(tmp / "x.docx") << "PK";
  EXPECT_EQ(ocr::dateiart::lies(tmp / "x.docx").art, "text");
  std::ofstream(tmp / "r.xml") << "<x/>";
  EXPECT_EQ(ocr::dateiart::lies(tmp / "r.xml").art, "dokument");
}

}  // namespace
