/*
 * Checks page count, size, rendering, text positions, load errors and attachments of the PDF
 * reading. The sample PDFs are made by the test support, altered with qpdf where rotation,
 * encryption or attachments are needed, or written by hand in langsame_seite. Page indexes start
 * at 0 in the calls, while messages for people count from 1. Files that cannot be read end in
 * NichtLesbar, whose reason tells a password from a defect. The last test calls the same functions
 * from several threads at once.
 */
#include "fendrel/ocr/pdf.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/util/fs.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;

TEST(Pdf, PagesSizeRenderAndRotation) {
  TempDir dir;
  test::pdf_mit_text(dir / "a.pdf", {{"Seite eins"}, {"Seite zwei"}, {"Seite drei"}});
  EXPECT_EQ(page_count(dir / "a.pdf"), 3);
  auto mass = seitenmass(dir / "a.pdf", 0);
  EXPECT_DOUBLE_EQ(mass.breite, 595);
  EXPECT_DOUBLE_EQ(mass.hoehe, 842);
  EXPECT_EQ(mass.drehung, 0);
  // Index 1 is the second page. At 144 dpi a point becomes two pixels, so 595 x 842 pt gives 1190
  // x 1684.
  cv::Mat bild = render_page(dir / "a.pdf", 1, 144);
  EXPECT_EQ(bild.cols, 1190);
  EXPECT_EQ(bild.rows, 1684);
  EXPECT_EQ(bild.channels(), 3);
  // The three pages have the indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_THROW(render_page(dir / "a.pdf", 3, 72), std::out_of_range);

  // A page turned by 90 degrees: rotation reported, image turned, text
  // positions still those of the unrotated page.
  test::qpdf({"--rotate=+90:1", "--", (dir / "a.pdf").string(), (dir / "gedreht.pdf").string()});
  EXPECT_EQ(seitenmass(dir / "gedreht.pdf", 0).drehung, 90);
  cv::Mat quer = render_page(dir / "gedreht.pdf", 0, 72);
  // The quarter turn swaps the sides: 842 x 595 at 72 dpi, one pixel per point.
  EXPECT_EQ(quer.cols, 842);
  EXPECT_EQ(quer.rows, 595);
  auto gerade = textebene(dir / "a.pdf", 0);
  auto gedreht = textebene(dir / "gedreht.pdf", 0);
  EXPECT_EQ(gerade.drehung, 0);
  EXPECT_EQ(gedreht.drehung, 90);
  ASSERT_FALSE(gerade.stuecke.empty());
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(gerade.stuecke.size(), gedreht.stuecke.size());
  for (std::size_t i = 0; i < gerade.stuecke.size(); ++i) {
    EXPECT_EQ(gerade.stuecke[i].text, gedreht.stuecke[i].text);
    EXPECT_NEAR(gerade.stuecke[i].x, gedreht.stuecke[i].x, 1e-4);
    EXPECT_NEAR(gerade.stuecke[i].y, gedreht.stuecke[i].y, 1e-4);
    EXPECT_NEAR(gerade.stuecke[i].b, gedreht.stuecke[i].b, 1e-4);
    EXPECT_NEAR(gerade.stuecke[i].h, gedreht.stuecke[i].h, 1e-4);
  }
  // "Seite" starts 60 pt from the left edge, near the top.
  EXPECT_EQ(gerade.stuecke[0].text, "Seite");
  // Positions are fractions of the page, not points: 60 / 595 is about 0.101.
  EXPECT_NEAR(gerade.stuecke[0].x, 60.0 / 595, 0.01);
  EXPECT_LT(gerade.stuecke[0].y, 0.1);
  auto json = to_json(gedreht);
  EXPECT_EQ(json["drehung"], 90);
  EXPECT_EQ(json["stuecke"][0]["text"], "Seite");
}

// One page whose content fills the whole page again and again: small on
// disk, seconds to render.
void langsame_seite(const std::filesystem::path& ziel, int fuellungen) {
  std::string ops;
  for (int i = 0; i < fuellungen; ++i) ops += "0 0 612 792 re f\n";
  // Object numbers follow from the position in this list (index + 1), and the references "2 0 R",
  // "3 0 R" and "4 0 R" depend on it. Reordering the entries would break the file.
  const std::vector<std::string> objekte = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
      "<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream"};
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> stellen;
  for (std::size_t i = 0; i < objekte.size(); ++i) {
    // The offset has to be taken before the object is appended, as the xref table points to the
    // first byte of "N 0 obj".
    stellen.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objekte[i] + "\nendobj\n";
  }
  const auto xref = pdf.size();
  // Four objects plus the free entry 0 that the format demands give a table of 5.
  pdf += "xref\n0 " + std::to_string(objekte.size() + 1) + "\n0000000000 65535 f \n";
  for (auto st : stellen) {
    char zeile[32];
    // An xref entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, "n", a space
    // and the line feed.
    std::snprintf(zeile, sizeof zeile, "%010zu 00000 n \n", st);
    pdf += zeile;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objekte.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  util::write_atomic(ziel, pdf);
}

TEST(Pdf, APreviewIsRenderedWithinItsTimeLimit) {
  TempDir dir;
  test::pdf_mit_text(dir / "a.pdf", {{"Seite eins"}, {"Seite zwei"}});
  test::qpdf({"--rotate=+90:1", "--", (dir / "a.pdf").string(), (dir / "gedreht.pdf").string()});
  struct Fall {
    const char* datei;
    int seite, dpi, breite, hoehe;
  };
  for (const auto& f : std::vector<Fall>{{"a.pdf", 1, 144, 1190, 1684}, {"gedreht.pdf", 0, 72, 842, 595}}) {
    cv::Mat bild = vorschau_darstellen(dir / f.datei, f.seite, f.dpi);
    EXPECT_EQ(bild.cols, f.breite) << f.datei;
    EXPECT_EQ(bild.rows, f.hoehe) << f.datei;
    EXPECT_EQ(bild.channels(), 3);
  }
  // The preview reports a missing page as NichtLesbar, unlike render_page, which throws
  // std::out_of_range.
  EXPECT_THROW(vorschau_darstellen(dir / "a.pdf", 5, 72), NichtLesbar);
  // thousands of full-page fills take far longer than the limit
  langsame_seite(dir / "langsam.pdf", 5000);
  try {
    // At 150 dpi the page has 1275 x 1650 pixels, about 2.1 million for each of the 5000 fills.
    vorschau_darstellen(dir / "langsam.pdf", 0, 150, std::chrono::milliseconds(300));
    ADD_FAILURE() << "rendered despite its time limit";
  } catch (const NichtLesbar& e) {
    // The message names the file without its directory and counts the page from 1, although the
    // call passed index 0.
    EXPECT_EQ(std::string(e.what()), "langsam.pdf: Seite 1 braucht zu lange zum Darstellen.");
  }
}

TEST(Pdf, LoadFailuresAreToldApart) {
  TempDir dir;
  test::pdf_mit_text(dir / "offen.pdf", {{"Geheim"}});
  // The arguments are user password, owner password and key length. With "u" set, the file cannot
  // be opened without a password.
  test::qpdf({"--encrypt", "u", "o", "256", "--", (dir / "offen.pdf").string(),
              (dir / "zu.pdf").string()});
  // Only an owner password: readable by everybody.
  test::qpdf({"--encrypt", "", "o", "256", "--", (dir / "offen.pdf").string(),
              (dir / "eigner.pdf").string()});
  util::write_atomic(dir / "kaputt.pdf", "%PDF-1.4\nnichts\n");
  // Opening is enough to provoke these errors, so page_count stands for all reading functions.
  // "lesbar" means that nothing was thrown.
  auto grund = [&](const char* name) {
    try {
      page_count(dir / name);
    } catch (const NichtLesbar& e) {
      return e.grund();
    }
    return std::string("lesbar");
  };
  EXPECT_EQ(grund("zu.pdf"), "pdf_passwort");
  EXPECT_EQ(grund("kaputt.pdf"), "datei_defekt");
  // A missing file gets the same reason as a broken one.
  EXPECT_EQ(grund("fehlt.pdf"), "datei_defekt");
  EXPECT_EQ(grund("eigner.pdf"), "lesbar");
  EXPECT_NE(extract_page_texts(dir / "eigner.pdf")[0].find("Geheim"), std::string::npos);
}

TEST(Pdf, EmbeddedFilesAreReadWithABound) {
  TempDir dir;
  test::pdf_mit_text(dir / "a.pdf", {{"Rechnung"}});
  util::write_atomic(dir / "klein.xml", "<a>klein</a>");
  util::write_atomic(dir / "gross.xml", std::string(5000, 'x'));
  test::qpdf({(dir / "a.pdf").string(), (dir / "b.pdf").string(), "--add-attachment",
              (dir / "klein.xml").string(), "--key=k1", "--", "--add-attachment",
              (dir / "gross.xml").string(), "--key=k2", "--"});
  // The bound of 1000 bytes lies between the two files: klein.xml fits, gross.xml has 5000.
  auto liste = anhaenge(dir / "b.pdf", 1000);
  ASSERT_EQ(liste.size(), 2u);
  EXPECT_EQ(liste[0].name, "klein.xml");
  EXPECT_EQ(liste[0].daten, "<a>klein</a>");
  EXPECT_EQ(liste[1].name, "gross.xml");
  // An attachment above the bound stays in the list with its name and is marked, so a caller can
  // tell "too large" from "not there".
  EXPECT_FALSE(liste[1].daten.has_value());
  EXPECT_TRUE(liste[1].zu_gross);
  EXPECT_TRUE(anhaenge(dir / "a.pdf", 1000).empty());
}

TEST(Pdf, ConcurrentUseIsSerialised) {
  TempDir dir;
  test::pdf_mit_text(dir / "a.pdf", {{"Eins"}, {"Zwei"}});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // i % 2 switches between the pages, so the threads ask for different pages of one file at
      // the same time.
      for (int i = 0; i < 5; ++i) {
        if (render_page(dir / "a.pdf", i % 2, 50).cols > 0 &&
            extract_page_texts(dir / "a.pdf").size() == 2)
          ++ok;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads with 5 rounds each; a single wrong result leaves the count below 40.
  EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace fendrel::ocr
