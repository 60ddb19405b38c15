// Writes every reference invoice's files into build/rechnungen-muster (named
// by case, with page images for a reviewer) and holds them against the
// standards' own checkers and the PDF tools.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/pdf.hpp"
#include "rechnungen/muster.hpp"
#include "rechnungen/werkzeuge.hpp"
#include "support/tempdir.hpp"

namespace fendrel::rechnungen {
namespace {

namespace w = werkzeuge;
namespace fs = std::filesystem;
using muster::FAELLE;

// The lists facturx and xrechnung hold names only, and the bytes are looked up in dateien. A case
// without XML appears in neither list, so a check over all cases has to walk dateien.
struct Ausgabe {
  fs::path ordner;
  std::map<std::string, pdf::Dateien> dateien;
  std::vector<std::string> facturx, xrechnung;  // the cases with XML, by kind
};

// Case name → files, written once per test process into a folder of its
// own: ctest runs the tests of this file in parallel processes.
const Ausgabe& ausgabe() {
  // Static like the result itself: the folder must outlive the lambda, because the tests read the
  // files in it through a.ordner long after the writing is done.
  static const test::TempDir ordner;
  static const Ausgabe a = [] {
    Ausgabe a;
    a.ordner = ordner.path();
    // A copy, so that the extra long case can be added here without entering the shared table.
    auto faelle = FAELLE();
    // A long invoice shows the page break with carried sums.
    faelle.emplace("seitenumbruch", FAELLE().at("a").mit([](Felder& f) {
      f.nummer = "2026-A-0099";
      // The positions of case a give way to sixty equal ones, 60 × 12.50 = 750.00 in line amounts,
      // enough to run onto a second page.
      f.positionen.clear();
      for (int i = 1; i <= 60; ++i)
        f.positionen.push_back(
            {.bezeichnung = "Leistung " + std::to_string(i), .menge = 1, .einzelpreis = muster::d("12.50")});
    }));
    // The order of this loop is the order of the two name lists, and the first test compares
    // xrechnung as an ordered list.
    for (const auto& [name, r] : faelle) {
      pdf::Dateien d = pdf::erzeuge(r);
      w::schreiben(a.ordner / (name + ".pdf"), d.pdf);
      // The pdfa flag decides the kind: XML with a PDF/A goes to facturx, XML with a plain PDF to
      // xrechnung.
      if (d.xml) {
        w::schreiben(a.ordner / (name + ".xml"), *d.xml);
        (d.pdfa ? a.facturx : a.xrechnung).push_back(name);
      }
      // With -singlefile pdftoppm adds no page number to the name, so the image is exactly
      // <name>-seite-1.png, which the first test looks for.
      const fs::path pdfdatei = a.ordner / (name + ".pdf");
      w::ausfuehren("pdftoppm -r 70 -png -f 1 -l 1 -singlefile " + w::q(pdfdatei) + " " +
                    w::q(a.ordner / (name + "-seite-1")));
      // Asked for in every case, though a short invoice has no second page. The complaint is
      // therefore discarded and the result not looked at; only seitenumbruch must have this image.
      w::ausfuehren("pdftoppm -r 70 -png -f 2 -l 2 -singlefile " + w::q(pdfdatei) + " " +
                    w::q(a.ordner / (name + "-seite-2")) + " 2>/dev/null");
      // The move comes last because d.pdf, d.xml and d.pdfa are still read above.
      a.dateien.emplace(name, std::move(d));
    }
    return a;
  }();
  return a;
}

// The files for a reviewer: build/rechnungen-muster, replaced whole.
TEST(Muster, EveryCaseIsWrittenWithTheRightKindOfFile) {
  const Ausgabe& a = ausgabe();
  const fs::path ziel = fs::path(FENDREL_TEST_BINARY_DIR) / "rechnungen-muster";
  // The copy is built beside the target and then swapped in, so an aborted copy leaves the
  // previous folder whole. The old folder must go before the rename, which cannot replace a
  // directory that has content.
  const fs::path neu = ziel.string() + ".neu";
  fs::remove_all(neu);
  fs::copy(a.ordner, neu, fs::copy_options::recursive);
  fs::remove_all(ziel);
  fs::rename(neu, ziel);
  // The exact list: a new XRechnung case has to be entered here as well.
  EXPECT_EQ(a.xrechnung, (std::vector<std::string>{"xrechnung", "xrechnung-gutschrift"}));
  for (const auto& [name, d] : a.dateien) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(a.ordner / (name + ".pdf")));
    EXPECT_TRUE(fs::exists(a.ordner / (name + "-seite-1.png")));
    // These two cases must come out without XML, and any other case must have it, so a new case
    // without XML belongs in this condition.
    const bool ohne = name == "nur-steuernummer" || name == "kleinbetrag-ohne-empfaenger";
    EXPECT_EQ(d.xml.has_value(), !ohne);
  }
  EXPECT_TRUE(fs::exists(ziel / "seitenumbruch-seite-2.png"));
  EXPECT_TRUE(fs::exists(ziel / "xrechnung.xml"));
}

TEST(Muster, XmlPassesTheSchemaWithXmllint) {
  // The skip stands before ausgabe(), so a machine without the tool does not produce the files for
  // nothing.
  if (!w::da("xmllint")) GTEST_SKIP() << "xmllint missing (libxml2-utils)";
  const Ausgabe& a = ausgabe();
  std::string dateien;
  for (const auto& n : a.facturx) dateien += " " + w::q(a.ordner / (n + ".xml"));
  for (const auto& n : a.xrechnung) dateien += " " + w::q(a.ordner / (n + ".xml"));
  // One run takes all the files, and its exit code is 0 only if they all validate. With --nonet
  // the schema has to resolve from local files.
  w::Lauf l = w::ausfuehren("xmllint --noout --nonet --schema " +
                            w::q(cii::schema_ordner() / "Factur-X_EN16931.xsd") + dateien);
  EXPECT_EQ(l.rc, 0) << l.ausgabe;
}

// The EN 16931 rules for every XML, the profile's own Schematron for the
// Factur-X files; one JVM per rule set.
TEST(Muster, XmlPassesTheBusinessRulesWithoutFatalFindings) {
  const fs::path normen = w::standards();
  if (normen.empty()) GTEST_SKIP() << "../shared/standards is absent";
  if (!fs::exists(w::SAXON) || !w::da("java")) GTEST_SKIP() << "Saxon-HE missing (libsaxonhe-java, default-jre-headless)";
  const Ausgabe& a = ausgabe();
  test::TempDir t;
  // A rule set runs over a whole folder, so the files are sorted by folder: alle takes both kinds,
  // fx only the Factur-X ones, as the profile's rules do not apply to an XRechnung.
  fs::create_directories(t / "alle");
  fs::create_directories(t / "fx");
  for (const auto& n : a.facturx) {
    fs::copy_file(a.ordner / (n + ".xml"), t / "alle" / (n + ".xml"));
    fs::copy_file(a.ordner / (n + ".xml"), t / "fx" / (n + ".xml"));
  }
  for (const auto& n : a.xrechnung) fs::copy_file(a.ordner / (n + ".xml"), t / "alle" / (n + ".xml"));
  struct Regeln {
    fs::path xslt, eingang;
    // The number of reports expected. Without it, a run that produced no reports would pass, since
    // the loop over the findings would have nothing to check.
    std::size_t anzahl;
  };
  for (const auto& r : {Regeln{normen / "en16931-cii" / "EN16931-CII-validation.xslt", t / "alle",
                               a.facturx.size() + a.xrechnung.size()},
                        Regeln{normen / "facturx-en16931" / "Factur-X_1.09_EN16931.xsl", t / "fx", a.facturx.size()}}) {
    SCOPED_TRACE(r.xslt.filename().string());
    std::string fehler;
    // The report folder carries the stem of the rule file, for example
    // bericht-EN16931-CII-validation, which keeps the two runs apart.
    auto befunde = w::schematron(r.xslt, r.eingang, t / ("bericht-" + r.xslt.stem().string()), fehler);
    EXPECT_TRUE(fehler.empty()) << fehler;
    EXPECT_EQ(befunde.size(), r.anzahl);
    for (const auto& [datei, liste] : befunde) {
      std::string text;
      for (const auto& b : liste) text += "\n  " + b;
      EXPECT_TRUE(liste.empty()) << datei << text;
    }
  }
}

TEST(Muster, PdfA3FilesPassTheToolsAndCarryTheirXml) {
  if (!w::da("qpdf") || !w::da("pdfdetach") || !w::da("pdffonts")) GTEST_SKIP() << "qpdf or poppler-utils missing";
  const Ausgabe& a = ausgabe();
  test::TempDir t;
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(a.facturx.empty());
  for (const auto& name : a.facturx) {
    SCOPED_TRACE(name);
    const fs::path datei = a.ordner / (name + ".pdf");
    const pdf::Dateien& d = a.dateien.at(name);
    w::Lauf check = w::ausfuehren("qpdf --check " + w::q(datei));
    EXPECT_EQ(check.rc, 0) << check.ausgabe;
    EXPECT_NE(check.ausgabe.find("No syntax or stream encoding errors"), std::string::npos) << check.ausgabe;
    w::Lauf liste = w::ausfuehren("pdfdetach -list " + w::q(datei));
    EXPECT_EQ(liste.ausgabe, "1 embedded files\n1: factur-x.xml\n");
    const fs::path raus = t / (name + ".xml");
    ASSERT_EQ(w::ausfuehren("pdfdetach -save 1 -o " + w::q(raus) + " " + w::q(datei)).rc, 0);
    // The attachment must equal the generator's XML byte for byte. The dereference holds because
    // only cases with XML enter facturx.
    EXPECT_EQ(w::lesen(raus), *d.xml);
    // pdffonts: two heading lines, then one line per font with "emb" in the fifth-from-last column.
    w::Lauf fonts = w::ausfuehren("pdffonts " + w::q(datei));
    std::istringstream zeilen(fonts.ausgabe);
    std::string zeile;
    int n = 0;
    for (int i = 0; std::getline(zeilen, zeile); ++i) {
      if (i < 2) continue;
      std::istringstream teile(zeile);
      // Counting from the end is needed because a font type can contain a space. "F CID TrueType
      // Identity-H yes yes yes 12 0" gives 9 parts, and part 9 - 5 = 4 is the first yes, the emb
      // column.
      std::vector<std::string> spalten{std::istream_iterator<std::string>(teile), {}};
      ASSERT_GE(spalten.size(), 6u) << zeile;
      EXPECT_EQ(spalten[spalten.size() - 5], "yes") << zeile;
      ++n;
    }
    // A listing without fonts would otherwise pass without a single check.
    EXPECT_GT(n, 0) << fonts.ausgabe;
    // The XMP packet stands uncompressed in the file, as PDF/A wants it.
    for (const char* teil : {"<pdfaid:part>3</pdfaid:part>", "<pdfaid:conformance>B</pdfaid:conformance>",
                             "<fx:DocumentFileName>factur-x.xml</fx:DocumentFileName>",
                             "<fx:ConformanceLevel>EN 16931</fx:ConformanceLevel>"})
      EXPECT_NE(d.pdf.find(teil), std::string::npos) << teil;
    // Output intent, language, relationship: the catalogue's objects.
    w::Lauf json = w::ausfuehren("qpdf --json --json-key=qpdf " + w::q(datei));
    for (const char* teil : {"\"/S\": \"/GTS_PDFA1\"", "\"/AFRelationship\": \"/Data\"", "\"/Lang\": \"u:de-DE\"",
                             "u:sRGB IEC61966-2.1", "\"/DestOutputProfile\""})
      EXPECT_NE(json.ausgabe.find(teil), std::string::npos) << teil;
  }
  // An XRechnung's PDF carries nothing.
  EXPECT_EQ(w::ausfuehren("pdfdetach -list " + w::q(a.ordner / "xrechnung.pdf")).ausgabe, "0 embedded files\n");
}

TEST(Muster, SameInputSameBytesAndTheDocumentLanguageTag) {
  const Rechnung& r = FAELLE().at("nachlass");
  // Two separate runs must agree to the byte, so nothing that differs between calls, such as a
  // clock time or a random file id, may enter the output.
  const pdf::Dateien eins = pdf::erzeuge(r), zwei = pdf::erzeuge(r);
  EXPECT_TRUE(eins.pdfa);
  EXPECT_EQ(eins.pdf, zwei.pdf);
  EXPECT_EQ(eins.xml, zwei.xml);
  if (!w::da("qpdf")) GTEST_SKIP() << "qpdf missing";
  test::TempDir t;
  // mit works on a copy, so r keeps its language. The change must reach both the language tag and
  // the title in the document information.
  w::schreiben(t / "en.pdf", pdf::erzeuge(r.mit([](Felder& f) { f.sprache = "en"; })).pdf);
  w::Lauf json = w::ausfuehren("qpdf --json --json-key=qpdf " + w::q(t / "en.pdf"));
  EXPECT_NE(json.ausgabe.find("\"/Lang\": \"u:en-GB\""), std::string::npos);
  EXPECT_NE(json.ausgabe.find("\"/Title\": \"u:Invoice 2026-NL-0001\""), std::string::npos) << "info matches the XMP";
}

}  // namespace
}  // namespace fendrel::rechnungen
