/*
 * Sets small documents to PDF with setzen and judges the result by what outside poppler tools read
 * back, not by its bytes. werkzeug stores the PDF in a temporary directory and runs one tool on
 * it, and seiten cuts the pdftotext output into pages for the tests to search. The machine must
 * therefore have pdftotext, pdffonts and pdfinfo.
 */
#include "fendrel/util/pdfsatz.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fendrel/core/prozess.hpp"
#include "support/tempdir.hpp"

namespace fendrel::pdfsatz {
namespace {

// Runs a poppler tool over the PDF bytes and returns its standard output.
std::string werkzeug(const std::string& pdf, std::vector<std::string> argv) {
  test::TempDir dir;
  auto pfad = dir / "t.pdf";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(pfad, std::ios::binary) << pdf;
  argv.push_back(pfad.string());
  // Without "-" pdftotext writes a text file beside its input and prints nothing; pdffonts and
  // pdfinfo print by themselves.
  if (argv.front() == "pdftotext") argv.push_back("-");
  auto e = prozess::ausfuehren(argv);
  EXPECT_EQ(e.returncode, 0) << e.stderr_text;
  return e.stdout_text;
}

// pdftotext ends each page with a form feed, so the number of strings is the number of pages; text
// after the last form feed is dropped. With -layout the cells of a table row stay side by side.
std::vector<std::string> seiten(const std::string& pdf) {
  std::string text = werkzeug(pdf, {"pdftotext", "-layout"});
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t p; (p = text.find('\f', start)) != std::string::npos; start = p + 1)
    out.push_back(text.substr(start, p - start));
  return out;
}

// The search resumes one byte after each hit, so overlapping occurrences count too.
std::size_t vorkommen(const std::string& text, const std::string& wort) {
  std::size_t n = 0;
  for (std::size_t p = text.find(wort); p != std::string::npos; p = text.find(wort, p + 1)) ++n;
  return n;
}

Dokument mit_fuss() {
  Dokument d;
  d.metadaten = {"Übersicht Σ", "Firma Ω", "Thema", "fendrel"};
  auto& f = d.fuss.emplace();
  f.links = [](int, int) { return std::string("Übersicht Σ"); };
  f.rechts = [](int n, int gesamt) { return "Seite " + std::to_string(n) + " von " + std::to_string(gesamt); };
  return d;
}

TEST(Pdfsatz, LongTableFlowsWithRepeatedHeaderFooterAndEveryRowOnce) {
  Dokument d = mit_fuss();
  d.inhalt.push_back(Absatz{"Überschrift", Stil{.fett = true, .groesse = 18, .zeilenabstand = 22}});
  Tabelle t;
  t.spalten = {{mm(30)}, {mm(110)}, {mm(30), Ausrichtung::rechts}};
  t.kopf = {"Nummer", "Lieferant", "Betrag"};
  // The numbers run from N1000 to N1149, all of four digits, so none is the beginning of another
  // and each can be counted as plain text. Odd and even rows alternate between Greek and Cyrillic,
  // which gives the 75 of each expected below.
  for (int i = 0; i < 150; ++i)
    t.zeilen.push_back({{"N" + std::to_string(1000 + i), i % 2 ? "Αθηναϊκή Εταιρεία" : "Москва ООО", "12,50 €"}});
  t.zeilen.push_back({{"Summe", "", "1.875,00 €"}, Stil{.fett = true, .groesse = 9.5, .zeilenabstand = 12},
                      Linie{0.6, Farbe::hex("#222222")}});
  d.inhalt.push_back(t);
  d.inhalt.push_back(Absatz{"Schluss", Stil{}});

  const std::string pdf = setzen(d);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
  auto s = seiten(pdf);
  ASSERT_GE(s.size(), 3u);
  // seitenzahl has to agree with the pages really set, since the footer prints the total.
  EXPECT_EQ(static_cast<int>(s.size()), seitenzahl(d));
  std::string alles;
  for (std::size_t i = 0; i < s.size(); ++i) {
    SCOPED_TRACE(i);
    // The word stands only in the table head, so one hit per page means the head was repeated
    // there. The last page is held to this too, so it must still carry a part of the table.
    EXPECT_EQ(vorkommen(s[i], "Lieferant"), 1u);
    EXPECT_NE(s[i].find("Seite " + std::to_string(i + 1) + " von " + std::to_string(s.size())), std::string::npos);
    EXPECT_NE(s[i].find("Übersicht Σ"), std::string::npos);
    alles += s[i];
  }
  // A row lost at a page break counts 0 here, one set on both sides of it counts 2.
  for (int i = 0; i < 150; ++i) EXPECT_EQ(vorkommen(alles, "N" + std::to_string(1000 + i)), 1u) << i;
  EXPECT_EQ(vorkommen(alles, "Αθηναϊκή Εταιρεία"), 75u);
  EXPECT_EQ(vorkommen(alles, "Москва ООО"), 75u);
  EXPECT_NE(s.back().find("Schluss"), std::string::npos);

  // The font travels inside the file, and the properties are set.
  const std::string fonts = werkzeug(pdf, {"pdffonts"});
  EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
  EXPECT_EQ(fonts.find(" no "), std::string::npos) << fonts;  // every font embedded
  const std::string info = werkzeug(pdf, {"pdfinfo"});
  EXPECT_NE(info.find("Übersicht Σ"), std::string::npos) << info;
  EXPECT_NE(info.find("Firma Ω"), std::string::npos) << info;
  EXPECT_NE(info.find("A4"), std::string::npos) << info;
}

TEST(Pdfsatz, WrappingCellsAndOverlongParagraphsLoseNoText) {
  Dokument d;
  Tabelle t;
  t.spalten = {{mm(25)}, {mm(40)}};
  t.kopf = {"A", "B"};
  t.zeilen.push_back({{"x", "einsehrlangeswortohneleerzeichendasumbrechenmuss und noch mehr Wörter hinterher"}});
  d.inhalt.push_back(t);
  std::string lang;
  for (int i = 0; i < 120; ++i) lang += "Zeile" + std::to_string(i) + " lorem ipsum dolor sit amet consectetur ";
  d.inhalt.push_back(Absatz{lang, Stil{}});

  auto s = seiten(setzen(d));
  ASSERT_GE(s.size(), 2u);  // the paragraph is taller than what remains
  std::string alles;
  for (auto& x : s) alles += x;
  std::string ohne_raum;
  // Lines may break between any two words, so white space is removed before searching: "Wörter
  // hinterher" is found as "Wörterhinterher" wherever it was wrapped. The cast is needed because
  // isspace is undefined for negative values, which the bytes of "ö" have where char is signed.
  for (char c : alles)
    if (!isspace(static_cast<unsigned char>(c))) ohne_raum += c;
  EXPECT_NE(ohne_raum.find("Wörterhinterher"), std::string::npos);
  // The "lorem" behind the number keeps "Zeile1" from also matching "Zeile10" or "Zeile100".
  for (int i = 0; i < 120; ++i) EXPECT_EQ(vorkommen(ohne_raum, "Zeile" + std::to_string(i) + "lorem"), 1u) << i;
  // The cell wrapped: its word does not fit a 40 mm line whole.
  EXPECT_EQ(vorkommen(alles, "einsehrlangeswortohneleerzeichendasumbrechenmuss"), 0u);
}

TEST(Pdfsatz, EmptyDocumentIsOnePageAndBadInputIsRefusedOrRepaired) {
  Dokument d = mit_fuss();
  EXPECT_EQ(seitenzahl(d), 1);
  // The bytes ff and fe occur nowhere in UTF-8; the words around them must still reach the page.
  d.inhalt.push_back(Absatz{std::string("kaputt \xff\xfe Text"), Stil{}});
  auto s = seiten(setzen(d));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_NE(s[0].find("Text"), std::string::npos);

  struct Fall {
    const char* text;
    bool gut;
  };
  // Accepted is "#" with six hex digits in either case. The refused ones lack the "#", have five
  // digits, hold a "g", or are empty.
  for (const Fall& f : {Fall{"#222222", true}, Fall{"#DdDdDd", true}, Fall{"222222", false}, Fall{"#22222", false},
                        Fall{"#22222g", false}, Fall{"", false}}) {
    if (f.gut)
      EXPECT_NO_THROW(Farbe::hex(f.text)) << f.text;
    else
      EXPECT_THROW(Farbe::hex(f.text), PdfsatzFehler) << f.text;
  }
  EXPECT_DOUBLE_EQ(Farbe::hex("#ff0000").r, 1.0);
  EXPECT_DOUBLE_EQ(Farbe::hex("#ff0000").g, 0.0);
}

}  // namespace
}  // namespace fendrel::pdfsatz
