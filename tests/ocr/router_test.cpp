/*
 * Checks which way a file takes to its text: text layer, Office reader, e-invoice or recognition,
 * and for pictures which engine has the last word. extract_text is run on real files made in a
 * temporary directory, and the engine name in the result shows which way was taken. The choice
 * between Vision and Tesseract is tested with SkriptLeser, which returns prepared results, so
 * these cases need neither engine. Files that can never be read must end in an exception with a
 * fixed reason.
 */
#include "fendrel/ocr/router.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/pdf.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/text.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;

// Sample page for text layers and pictures. Its first two lines alone have 33 characters, so as a
// text layer it passes the default threshold of 32 and is not sent to recognition. Later checks
// search for words from it.
const std::vector<std::string> RECHNUNG = {"Rechnung Nr. 4711", "Datum 15.03.2026",
                                           "Gesamtbetrag 119,00 EUR",
                                           "Vielen Dank für Ihre Bestellung"};

TEST(Router, TextLayerPagesWithOffsets) {
  TempDir dir;
  const auto pdf = dir / "zwei.pdf";
  // Lines of 50 characters keep both pages above the threshold, so the text layer is used.
  test::pdf_mit_text(pdf, {{std::string(50, 'A'), std::string(50, 'C')}, {std::string(50, 'B')}});
  auto seiten = extract_page_texts(pdf);
  ASSERT_EQ(seiten.size(), 2u);
  EXPECT_NE(seiten[0].find(std::string(50, 'C')), std::string::npos);
  OcrResult r = extract_text(pdf, config::Settings{});
  EXPECT_EQ(r.engine, "text-layer");
  EXPECT_FALSE(r.confidence.has_value());
  EXPECT_EQ(r.page_count, 2);
  ASSERT_EQ(r.page_offsets.size(), 2u);
  EXPECT_EQ(r.page_offsets[0], 0);
  // Offsets count code points, not bytes, and the 2 is the blank line put between pages. If the
  // first page had 101 characters, the second would start at 103.
  EXPECT_EQ(r.page_offsets[1], static_cast<int>(util::codepoint_length(seiten[0])) + 2);
  EXPECT_EQ(r.text, seiten[0] + "\n\n" + seiten[1]);
}

TEST(Router, OnePagePdfHasNoOffsets) {
  TempDir dir;
  test::pdf_mit_text(dir / "eins.pdf", {RECHNUNG});
  OcrResult r = extract_text(dir / "eins.pdf", config::Settings{});
  EXPECT_EQ(r.page_count, 1);
  // With one page there is nothing to divide, so the list stays empty instead of holding a single
  // 0.
  EXPECT_TRUE(r.page_offsets.empty());
  EXPECT_NE(r.text.find("Gesamtbetrag 119,00 EUR"), std::string::npos);
}

TEST(Router, ShortTextLayerPageIsRecognisedAndMakesMixed) {
  TempDir dir;
  const auto pdf = dir / "gemischt.pdf";
  // 31 characters on the first page stay below the default threshold of 32.
  test::pdf_mit_text(pdf, {{"Rechnung Nr 4711 Datum heute XY"}, RECHNUNG});
  // Guards the premise: if the extracted page ever reached 32 characters, the test would no longer
  // exercise recognition.
  ASSERT_EQ(util::codepoint_length(util::strip(extract_page_texts(pdf)[0])), 31u);
  OcrResult r = extract_text(pdf, config::Settings{});
  EXPECT_EQ(r.engine, "mixed");
  // One recognised page is enough for a confidence; a result purely from the text layer has none.
  ASSERT_TRUE(r.confidence.has_value());
  EXPECT_GT(*r.confidence, 0.5);
  EXPECT_NE(r.text.find("4711"), std::string::npos);
}

TEST(Router, ScannedPdfAndImageAreReadByTesseract) {
  TempDir dir;
  test::pdf_gescannt(dir / "scan.pdf", {RECHNUNG, RECHNUNG});
  OcrResult pdf = extract_text(dir / "scan.pdf", config::Settings{});
  EXPECT_EQ(pdf.engine, "tesseract");
  EXPECT_EQ(pdf.page_count, 2);
  ASSERT_EQ(pdf.page_offsets.size(), 2u);
  EXPECT_NE(pdf.text.find("Gesamtbetrag"), std::string::npos);
  EXPECT_NE(pdf.text.find("Bestellung"), std::string::npos);

  test::png_mit_text(dir / "beleg.png", RECHNUNG);
  OcrResult png = extract_text(dir / "beleg.png", config::Settings{});
  EXPECT_EQ(png.engine, "tesseract");
  EXPECT_EQ(png.page_count, 1);
  EXPECT_TRUE(png.page_offsets.empty());
  EXPECT_NE(png.text.find("Rechnung"), std::string::npos);
  ASSERT_TRUE(png.confidence.has_value());
  EXPECT_GT(*png.confidence, 0.5);
  EXPECT_LE(*png.confidence, 1.0);

  // Content wins over the name: a PNG named .pdf goes the image road.
  std::filesystem::copy_file(dir / "beleg.png", dir / "falsch.pdf");
  // If the extension decided, the file would be opened as a PDF and fail.
  EXPECT_EQ(extract_text(dir / "falsch.pdf", config::Settings{}).engine, "tesseract");
}

TEST(Router, PermanentFailuresCarryTheirReason) {
  TempDir dir;
  util::write_atomic(dir / "leer.pdf", "");
  util::write_atomic(dir / "kaputt.pdf",
                     "%PDF-1.7\n1 0 obj << /Type /Catalog >>\ntrailer\n%%EOF garbage");
  util::write_atomic(dir / "notiz.txt", "nur Text");
  util::write_atomic(dir / "ohne_endung", "nur Text");
  util::write_atomic(dir / "fremd.xml",
                     "<?xml version=\"1.0\"?><kochbuch><rezept>Suppe</rezept></kochbuch>");
  test::pdf_mit_text(dir / "offen.pdf", {RECHNUNG});
  test::qpdf({"--encrypt", "geheim", "besitzer", "256", "--", (dir / "offen.pdf").string(),
              (dir / "geschuetzt.pdf").string()});

  // grund is compared in full because it is a fixed key, whereas im_text may stand anywhere in the
  // message.
  struct Fall {
    const char* datei;
    const char* grund;
    const char* im_text;
  };
  // Each row is a failure that trying again cannot cure. The text for kaputt.pdf stops at the
  // bracket, since the detail behind it is not fixed here.
  const Fall faelle[] = {
      {"leer.pdf", "datei_leer", "leer.pdf ist leer (0 Bytes)."},
      {"kaputt.pdf", "datei_defekt", "kaputt.pdf ließ sich nicht öffnen ("},
      {"geschuetzt.pdf", "pdf_passwort",
       "geschuetzt.pdf ist passwortgeschützt, fendrel kann es nicht lesen."},
      {"notiz.txt", "format_unbekannt",
       "Nicht unterstütztes Format: .txt (notiz.txt), auch der Dateiinhalt"},
      {"ohne_endung", "format_unbekannt", "Nicht unterstütztes Format: ohne Endung (ohne_endung)"},
      {"fremd.xml", "e_rechnung_unbekannt", "fremd.xml ist keine erkannte E-Rechnung"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.datei);
    try {
      extract_text(dir / f.datei, config::Settings{});
      // Reached only if extract_text returned normally, so a file that is suddenly accepted fails
      // the test too.
      ADD_FAILURE() << "kein Fehler";
    } catch (const NichtLesbar& e) {
      EXPECT_EQ(e.grund(), f.grund);
      EXPECT_NE(std::string(e.what()).find(f.im_text), std::string::npos) << e.what();
    }
  }
}

TEST(Router, TruncatedPdfEndsInTextOrAReason) {
  TempDir dir;
  test::pdf_mit_text(dir / "ganz.pdf", {RECHNUNG, RECHNUNG});
  const std::string ganz = util::read_file(dir / "ganz.pdf");
  // Cuts at half, shortly before the end, where a PDF keeps the pointer to its object table, and
  // after 20 bytes, which leave little more than the header.
  for (std::size_t laenge : {ganz.size() / 2, ganz.size() - 40, std::size_t{20}}) {
    util::write_atomic(dir / "halb.pdf", ganz.substr(0, laenge));
    try {
      OcrResult r = extract_text(dir / "halb.pdf", config::Settings{});
      // Either outcome is allowed, as a damaged PDF may be repaired on loading. What must not
      // happen is an extra page, another reason or another type of exception.
      EXPECT_LE(r.page_count, 2);
    } catch (const NichtLesbar& e) {
      EXPECT_EQ(e.grund(), "datei_defekt");
    }
  }
}

TEST(Router, OfficeFilesComeBeforeTheEmptyTest) {
  TempDir dir;
  util::write_atomic(dir / "leer.docx", "");
  // leer.docx has 0 bytes like leer.pdf above, but the Office way is taken first and reports it in
  // its own exception type.
  EXPECT_THROW(extract_text(dir / "leer.docx", config::Settings{}), OfficeError);
  util::write_atomic(dir / "alt.doc", "\xD0\xCF\x11\xE0");
  try {
    extract_text(dir / "alt.doc", config::Settings{});
    ADD_FAILURE();
  } catch (const OfficeError& e) {
    // Position 0 makes this a check that the message begins with the extension.
    EXPECT_EQ(std::string(e.what()).rfind(".doc ist ein altes Binärformat", 0), 0u) << e.what();
  }
  test::docx_schreiben(dir / "brief.docx",
                       {"Sehr geehrte Damen und Herren,", "anbei die Rechnung."});
  OcrResult r = extract_text(dir / "brief.docx", config::Settings{});
  EXPECT_EQ(r.engine, "text-layer");
  // The two paragraphs are joined by a space, not a line break.
  EXPECT_EQ(r.text, "Sehr geehrte Damen und Herren, anbei die Rechnung.");
}

TEST(Router, StandaloneEInvoiceIsReadNotRecognised) {
  TempDir dir;
  util::write_atomic(dir / "rechnung.xml", test::cii_rechnung());
  OcrResult r = extract_text(dir / "rechnung.xml", config::Settings{});
  // The XML is parsed, so the result counts as text layer and not as recognised text.
  EXPECT_EQ(r.engine, "text-layer");
  EXPECT_EQ(r.page_count, 1);
  EXPECT_NE(r.text.find("RE-2026-0042"), std::string::npos);
  EXPECT_NE(r.text.find("Beratung März"), std::string::npos);
}

TEST(Router, ContentSniffing) {
  EXPECT_EQ(art_aus_bytes("%PDF-1.4"), ".pdf");
  // The length is given explicitly here and below because a std::string built from a bare literal
  // ends at the first zero byte, which would cut the TIFF and HEIC samples short.
  EXPECT_EQ(art_aus_bytes(std::string("\x89PNG\r\n\x1a\n", 8)), ".png");
  EXPECT_EQ(art_aus_bytes("\xFF\xD8\xFF\xE0"), ".jpg");
  // TIFF exists in both byte orders, "II" for little-endian and "MM" for big-endian.
  EXPECT_EQ(art_aus_bytes(std::string("II*\0", 4)), ".tif");
  EXPECT_EQ(art_aus_bytes(std::string("MM\0*", 4)), ".tif");
  // The literal is split because a hex escape takes in every hex digit that follows: "\x18f" would
  // swallow the "f" of "ftyp".
  EXPECT_EQ(art_aus_bytes(std::string("\0\0\0\x18"
                                      "ftypmif1",
                                      12)),
            ".heic");
  // Same box type, but the brand is that of MP4 video. "ftyp" alone must not be taken for HEIC.
  EXPECT_EQ(art_aus_bytes(std::string("\0\0\0\x18"
                                      "ftypisom",
                                      12)),
            std::nullopt);
  EXPECT_EQ(art_aus_bytes("hallo"), std::nullopt);
  // A file that cannot be opened gives no type instead of an exception.
  EXPECT_EQ(art_aus_inhalt("/gibt/es/nicht"), std::nullopt);
}

// Scripted engines for the Vision decisions, which need a Mac for real.
class SkriptLeser : public Leser {
 public:
  // By default both engines are there and succeed; a test sets just the fields that differ for its
  // case.
  bool vision_da = true, tesseract_da = true;
  OcrResult vision, tesseract;
  bool vision_wirft = false, tesseract_wirft = false;
  int tesseract_aufrufe = 0;
  bool vision_verfuegbar() override { return vision_da; }
  // Every list is accepted unless it holds the exact entry "ell". The caller therefore has to
  // split a setting such as "deu+ell" before asking.
  bool vision_liest(const std::vector<std::string>& l) override {
    return std::find(l.begin(), l.end(), "ell") == l.end();
  }
  OcrResult vision_bild(const cv::Mat&, const std::vector<std::string>&) override {
    return vision_lesen();
  }
  OcrResult vision_datei(const std::filesystem::path&, const std::vector<std::string>&) override {
    return vision_lesen();
  }
  bool tesseract_verfuegbar() override { return tesseract_da; }
  OcrResult tesseract_bild(const cv::Mat&, const std::vector<std::string>&, int) override {
    return t_lesen();
  }
  OcrResult tesseract_datei(const std::filesystem::path&, const std::vector<std::string>&,
                            int) override {
    return t_lesen();
  }
  // Passes a configured list through unchanged and falls back to German and English for an empty
  // one.
  std::vector<std::string> sprachen(const std::vector<std::string>& g) override {
    return g.empty() ? std::vector<std::string>{"deu", "eng"} : g;
  }

 private:
  // Pictures and files share this answer, so a scripted failure or text applies whichever of the
  // two ways the router takes.
  OcrResult vision_lesen() {
    if (vision_wirft) throw EngineUnavailable("kaputt");
    return vision;
  }
  OcrResult t_lesen() {
    ++tesseract_aufrufe;
    // TesseractError, unlike the exception for Vision, lets a test see which of the two engines a
    // failure came from.
    if (tesseract_wirft) throw TesseractError("kaputt");
    return tesseract;
  }
};

OcrResult ergebnis(const std::string& text, std::optional<double> conf, const std::string& engine) {
  OcrResult r;
  r.text = text;
  r.confidence = conf;
  r.engine = engine;
  return r;
}

TEST(Router, VisionDecisions) {
  // Long enough for a page of 1 MP and full of ordinary German words, so it passes both as enough
  // text and as a known language.
  const std::string deutsch =
      "Rechnung Datum Betrag und die Summe mit der Umsatzsteuer ist zahlbar innerhalb von Tagen "
      "ohne Abzug";
  // 8 characters, well below the 40 needed for the page used here.
  const std::string kurz = "Rechnung";
  // Greek capitals and letters misread as similar Latin ones: long enough, yet words of no
  // language. It separates the language rule from the length rule.
  const std::string griechisch_als_latein =
      "Tmxoypyo Kaxaothua Apiotepa Tiuodoyio Oiaxeipiotns Eniotpopn Kataoxnun Ztoixeio Anodelin";
  cv::Mat seite(1000, 1000, CV_8UC3);  // 1 MP: Vision needs 40 characters
  struct Fall {
    const char* name;
    OcrResult vision;
    bool tesseract_da;
    bool tesseract_wirft;
    std::string tesseract_text;
    std::string erwartet_engine;
  };
  // Three rules are covered. Confidence 0.4 lets Tesseract replace Vision even with a bare "x".
  // Text below 40 characters leads to a comparison by length: the German sentence beats
  // "Rechnung", "R" does not, and a failing Tesseract leaves Vision's text standing. Text in no
  // known language is replaced only by text in one: the last row offers two characters more than
  // Vision and still loses.
  const std::vector<Fall> faelle = {
      {"low confidence, no tesseract", ergebnis(deutsch, 0.4, "apple_vision"), false, false, "",
       "apple_vision"},
      {"low confidence replaced without comparing", ergebnis(deutsch, 0.4, "apple_vision"), true,
       false, "x", "tesseract"},
      {"thin text, longer tesseract wins", ergebnis(kurz, 0.9, "apple_vision"), true, false,
       deutsch, "tesseract"},
      {"thin text, shorter tesseract loses", ergebnis(kurz, 0.9, "apple_vision"), true, false, "R",
       "apple_vision"},
      {"thin text, tesseract fails", ergebnis(kurz, 0.9, "apple_vision"), true, true, "",
       "apple_vision"},
      {"enough text", ergebnis(deutsch, 0.9, "apple_vision"), true, false, deutsch + deutsch,
       "apple_vision"},
      {"no language, sure tesseract wins", ergebnis(griechisch_als_latein, 0.9, "apple_vision"),
       true, false, deutsch, "tesseract"},
      {"no language, unsure tesseract loses", ergebnis(griechisch_als_latein, 0.9, "apple_vision"),
       true, false, griechisch_als_latein + " x", "apple_vision"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // A new reader for each row, so no setting carries over from the one before.
    SkriptLeser leser;
    leser.vision = f.vision;
    leser.tesseract_da = f.tesseract_da;
    leser.tesseract_wirft = f.tesseract_wirft;
    // The confidence is 0.8 in every row, so "sure" and "unsure" in the names can only come from
    // the text itself.
    leser.tesseract = ergebnis(f.tesseract_text, 0.8, "tesseract");
    EXPECT_EQ(seite_lesen(seite, {"deu"}, true, 60, leser).engine, f.erwartet_engine);
  }
  // A failing Vision falls back to Tesseract; a failing fallback propagates.
  SkriptLeser leser;
  leser.vision_wirft = true;
  leser.tesseract = ergebnis(deutsch, 0.8, "tesseract");
  EXPECT_EQ(seite_lesen(seite, {"deu"}, true, 60, leser).engine, "tesseract");
  // Now both engines fail. With no Vision text to keep, the Tesseract error has to reach the
  // caller, unlike in the row where Vision had delivered something.
  leser.tesseract_wirft = true;
  EXPECT_THROW(seite_lesen(seite, {"deu"}, true, 60, leser), TesseractError);
}

TEST(Router, VisionOnlyWhenItKnowsEveryConfiguredLanguage) {
  TempDir dir;
  // What the pages show does not matter, as the scripted reader ignores the pictures; the file
  // only has to be one without a usable text layer.
  test::pdf_gescannt(dir / "scan.pdf", {{"x"}, {"y"}});
  const std::string deutsch =
      "Rechnung Datum Betrag und die Summe mit der Umsatzsteuer ist zahlbar innerhalb von Tagen "
      "ohne Abzug "
      "Rechnung Datum Betrag und die Summe mit der Umsatzsteuer ist zahlbar innerhalb von Tagen "
      "ohne Abzug";
  SkriptLeser leser;
  // Long German text and a confidence of 0.9 keep the rules from VisionDecisions out of play, so
  // the language list alone decides.
  leser.vision = ergebnis(deutsch + deutsch + deutsch + deutsch + deutsch, 0.9, "apple_vision");
  leser.vision.confidence = 0.9;
  leser.tesseract = ergebnis(deutsch, 0.7, "tesseract");
  OcrResult r = extract_text(dir / "scan.pdf", {"deu+pol", 72, 32, 60}, leser);
  EXPECT_EQ(r.engine, "apple_vision");
  EXPECT_DOUBLE_EQ(*r.confidence, 0.9);
  // One language unknown to Vision is enough to hand over the whole document, although "deu" would
  // be read. The confidence of 0.7 confirms that the values come from Tesseract too.
  OcrResult g = extract_text(dir / "scan.pdf", {"deu+ell", 72, 32, 60}, leser);
  EXPECT_EQ(g.engine, "tesseract");
  EXPECT_DOUBLE_EQ(*g.confidence, 0.7);
}

}  // namespace
}  // namespace fendrel::ocr
