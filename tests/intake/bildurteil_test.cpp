/*
 * Checks how images are told apart as graphics or possible documents, first by the bare verdict on
 * single files, then through the pipeline and the folder intake. Small generated pictures probe
 * the verdict, which is either "grafik" or undecided. The fixture sets up a fake model server,
 * settings, a migrated database and a source folder, and the two larger tests fill that folder
 * with the same mix of files. One follows them to their stored category, extraction and review
 * status. The other lets intake leave out clear graphics and runs it twice to see that the
 * decision is remembered.
 */
#include "fendrel/intake/bildurteil.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <opencv2/imgproc.hpp>

#include "fendrel/core/beenden.hpp"
#include "fendrel/filing/belegzuschnitt.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/intake/importregel.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/belegfoto.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::bildurteil {
namespace {

using test::FakeOllama;
using test::FakeRule;
using util::Json;

// A round logo on a fully transparent background (about 45 % of the pixels).
cv::Mat logo() {
  cv::Mat bild(240, 240, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  // A radius of 90 covers about 25,400 of the 57,600 pixels, so a little more than half of the
  // picture keeps alpha 0.
  cv::circle(bild, {120, 120}, 90, cv::Scalar(30, 90, 200, 255), cv::FILLED);
  return bild;
}

// An invoice printed on a white card whose surroundings are transparent.
cv::Mat freigestellte_rechnung() {
  // cv::Mat takes rows first, so this is 1400 wide and 1100 high, while the cv::Point values below
  // are x before y. The card leaves a transparent border of 100 pixels left and right and 50 above
  // and below.
  cv::Mat bild(1100, 1400, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::rectangle(bild, cv::Point(100, 50), cv::Point(1300, 1050), cv::Scalar(255, 255, 255, 255), cv::FILLED);
  const std::vector<std::string> zeilen = {"Rechnung Nr. 2024-17", "Datum 05.03.2024", "Beratung 100,00 EUR",
                                           "USt 19% 19,00 EUR", "Gesamtbetrag 119,00 EUR"};
  // The baselines lie 120 pixels apart at y = 170, 290, 410, 530 and 650, all inside the card. The
  // text colour needs alpha 255 too, otherwise the letters would be transparent holes in the card.
  for (std::size_t i = 0; i < zeilen.size(); ++i)
    cv::putText(bild, zeilen[i], {160, 170 + 120 * static_cast<int>(i)}, cv::FONT_HERSHEY_SIMPLEX, 1.6,
                cv::Scalar(0, 0, 0, 255), 3, cv::LINE_AA);
  return bild;
}

TEST(Bildurteil, VerdictsFromPixelFactsWithoutSceneRecognition) {
  test::TempDir dir;
  struct Fall {
    const char* name;
    cv::Mat bild;
    // An empty value means undecided, which is a valid outcome and not an error.
    std::optional<std::string> erwartet;
  };
  // The two small black pictures mark the size limit: 4 by 4 pixels is still a graphic, while 4
  // rows of 5 columns is already left undecided. Both have one flat colour, so the size alone
  // makes the difference.
  const std::vector<Fall> faelle = {
      {"zaehlpixel.png", cv::Mat(1, 1, CV_8UC3, cv::Scalar(255, 255, 255)), "grafik"},
      {"vier.png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(0, 0, 0)), "grafik"},
      {"fuenf.png", cv::Mat(4, 5, CV_8UC3, cv::Scalar(0, 0, 0)), std::nullopt},
      {"logo.png", logo(), "grafik"},
      // Without scene recognition a photo stays undecided: that costs a review, never a document.
      {"landschaft.jpg", test::landschaft(800, 600), std::nullopt},
      {"beleg.jpg", test::belegfoto().bild, std::nullopt},
  };
  for (const auto& f : faelle) {
    test::bild_schreiben(dir / f.name, f.bild);
    EXPECT_EQ(urteil(dir / f.name), f.erwartet) << f.name;
  }
  { std::ofstream(dir / "kaputt.png") << "kein bild"; }
  // Content that cannot be decoded gives no verdict and no exception, so a damaged file is not
  // dismissed as a graphic. The block above closes the stream first, so the text is on disk when
  // it is read.
  EXPECT_EQ(urteil(dir / "kaputt.png"), std::nullopt);

  // Asks for the logo a second time, after the damaged file, and expects the same verdict.
  EXPECT_EQ(urteil(dir / "logo.png"), "grafik");
}

const char* KLASSE_BELEG = R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.9})";
const char* KLASSE_RECHNUNG =
    R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";

// Builds the model's answer for the extraction step. Fields without a parameter are null apart
// from currency, country and the empty item list, and amounts stay strings in German notation, as
// in "10,67".
std::string extraktion(const std::string& lieferant, const std::string& datum, const std::string& brutto,
                       const std::string& nummer) {
  Json j = {{"document_date", datum},       {"invoice_number", nummer}, {"supplier", lieferant},
            {"customer", nullptr},          {"description", nullptr},   {"net_amount", nullptr},
            {"vat_amount", nullptr},        {"gross_amount", brutto},   {"vat_rate", nullptr},
            {"currency", "EUR"},            {"payment_due_date", nullptr}, {"payment_date", nullptr},
            {"iban", nullptr},              {"tax_number", nullptr},    {"company_registration_number", nullptr},
            {"country", "DE"},              {"line_items", Json::array()}};
  return j.dump();
}

// Runs the real intake and pipeline code against a local fake model server, with all files below
// one temporary directory.
class BildurteilLauf : public ::testing::Test {
 protected:
  void SetUp() override {
    beenden::anfordern(false);
    for (auto& m : FakeOllama::standard_models()) server.add_model(m);
    // Two rules answer for one document, told apart by the system prompt: one for classifying, one
    // for extracting. The receipt pair asks for the word MARKTHALLE as well, so it applies when
    // that word reached the model.
    FakeRule k;
    k.match = "MARKTHALLE";
    k.match_system = "You classify financial documents";
    k.response = KLASSE_BELEG;
    server.add_rule(k);
    FakeRule e;
    e.match = "MARKTHALLE";
    e.match_system = "You extract structured fields";
    e.response = extraktion("MARKTHALLE NORD", "12.03.2024", "10,67", "4711");
    server.add_rule(e);
    // With the match text cleared, the second pair is tied to the system prompt alone and serves
    // documents without MARKTHALLE. The specific pair is added before it.
    k.match.clear();
    k.response = KLASSE_RECHNUNG;
    server.add_rule(k);
    e.match.clear();
    e.response = extraktion("Muster GmbH", "05.03.2024", "119,00", "RE-2024-001");
    server.add_rule(e);
    // The server runs before any test calls client(), which asks it for its base URL.
    server.start();
    settings.data_dir = dir / "daten";
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    // The rules above cover classifying and extracting, so tag suggestions are switched off.
    settings.processing.set_suggest_tags(false);
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    fs::create_directories(settings.data_dir);
    // The path comes from settings, which are filled during SetUp. That is why conn is an optional
    // and is opened here, after the directories exist.
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }

  std::unique_ptr<llm::OllamaClient> client() {
    llm::ClientOptions o;
    o.base_url = server.base_url();
    return std::make_unique<llm::OllamaClient>(o);
  }

  std::optional<db::Zeile> dokument(const std::string& name) {
    // The slash in the pattern ties the name to a whole path component: "logo.png" finds
    // "/quelle/logo.png" but not "/quelle/altes-logo.png".
    return conn->query_one("SELECT * FROM documents WHERE original_path LIKE '%/' || ?", {name});
  }

  // One file for each way through: a PDF with a text layer, a receipt photo, a clear graphic and a
  // photo that stays undecided.
  void gemischter_ordner() {
    test::pdf_mit_text(quelle / "rechnung.pdf",
                       {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-2024-001",
                         "Rechnungsdatum: 05.03.2024", "Beratung 1 x 100,00 EUR", "Nettobetrag 100,00 EUR",
                         "USt 19% 19,00 EUR", "Gesamtbetrag 119,00 EUR"}});
    test::bild_schreiben(quelle / "kassenbon.jpg", test::belegfoto().bild);
    test::bild_schreiben(quelle / "logo.png", logo());
    test::bild_schreiben(quelle / "urlaub.jpg", test::landschaft(1200, 900));
  }

  // The first member is constructed first and destroyed last, so this object is in place for the
  // whole life of the others.
  quellumfang::OhneRuhezeit ruhe;
  test::TempDir dir;
  FakeOllama server;
  config::Settings settings;
  fs::path quelle;
  // Declared after dir, so the connection is closed before the directory object is destroyed.
  std::optional<db::Connection> conn;
};

TEST_F(BildurteilLauf, RoadHandlesAReceiptPhotoInAMixedFolder) {
  // The receipt is a photo without a text layer, so its text has to come from OCR before the
  // MARKTHALLE rules can match.
  if (!ocr::tesseract_pfad()) GTEST_SKIP() << "tesseract fehlt";
  gemischter_ordner();
  auto c = client();
  auto summary = pipeline::process(*conn, settings, *c, std::vector<fs::path>{quelle});
  // The logo counts as scanned too. Under the settings used here it is taken in and then sorted
  // out by category.
  EXPECT_EQ(summary.scanned_new, 4);
  EXPECT_EQ(summary.failed, 0) << summary.as_dict().dump();

  auto bon = dokument("kassenbon.jpg");
  ASSERT_TRUE(bon);
  EXPECT_EQ((*bon)["kategorie"].as_text(), "BELEG");
  auto ex = db::get_extraction(*conn, (*bon)["id"].as_int());
  ASSERT_TRUE(ex);
  // The answer "10,67" has to arrive as 1067 cents. The other rule pair would have given 11900, so
  // this also shows that the receipt's own text reached the model.
  EXPECT_EQ(db::to_cents(ex->gross_amount), 1067);
  EXPECT_EQ(ex->supplier, "MARKTHALLE NORD");
  EXPECT_EQ(ex->document_type, models::DocumentType::RECEIPT);

  // The logo is a graphic: other file, no model, no review.
  auto bild = dokument("logo.png");
  ASSERT_TRUE(bild);
  EXPECT_EQ((*bild)["kategorie"].as_text(), "SONSTIGE");
  EXPECT_EQ((*bild)["kategorie_grund"].as_text(), "bild_grafik");
  EXPECT_FALSE(db::get_extraction(*conn, (*bild)["id"].as_int()));

  // The holiday photo cannot be told apart here: it goes to review, never to "other".
  auto urlaub = dokument("urlaub.jpg");
  ASSERT_TRUE(urlaub);
  EXPECT_NE((*urlaub)["kategorie"].as_text(), "SONSTIGE");
  EXPECT_EQ((*urlaub)["status"].as_text(), "NEEDS_REVIEW");

  auto rechnung = dokument("rechnung.pdf");
  ASSERT_TRUE(rechnung);
  EXPECT_TRUE(db::get_extraction(*conn, (*rechnung)["id"].as_int()));

  // The stored photo crops straight; the original in the store stays as it came.
  const auto stored = store::resolve_stored(settings.data_dir, (*bon)["stored_path"].as_text());
  // The hash is taken before and after computing the crop, so any write to the stored file would
  // show.
  const auto vorher = util::sha256_file_hex(stored);
  auto stand = belegzuschnitt::berechnen(*conn, (*bon)["id"].as_int(), stored);
  EXPECT_EQ(stand.zustand, "fund");
  EXPECT_EQ(util::sha256_file_hex(stored), vorher);
}

TEST_F(BildurteilLauf, IntakeLeavesOutClearlyOtherImagesAndRemembersIt) {
  // With this switch on, clear graphics are not registered at all, unlike in the test above, where
  // the logo gets a document row.
  settings.paths.set_sonstige_ueberspringen(true);
  gemischter_ordner();
  cv::Mat karte = freigestellte_rechnung();
  test::bild_schreiben(quelle / "karte.png", karte);
  // A single fully transparent pixel, the second file that intake must leave out besides the logo.
  test::bild_schreiben(quelle / "pixel.png", cv::Mat(1, 1, CV_8UC4, cv::Scalar(0, 0, 0, 0)));

  auto r = ingest::ingest_folder(*conn, settings, {quelle.string()});
  EXPECT_EQ(r.new_ids.size(), 4u);  // invoice, receipt photo, holiday photo, transparent invoice card
  EXPECT_EQ(r.uebersprungen_sonstige, 2);
  // The first pass has nothing to remember yet, so both files were judged afresh.
  EXPECT_EQ(r.uebersprungen_gemerkt, 0);
  EXPECT_FALSE(dokument("logo.png"));
  EXPECT_FALSE(dokument("pixel.png"));
  // The decision is looked up by the full source path, since no document row exists for a file
  // left out.
  auto gemerkt = importregel::gemerkt(*conn, (quelle / "logo.png").string());
  ASSERT_TRUE(gemerkt);
  EXPECT_EQ(gemerkt->entscheidung, "uebersprungen");
  EXPECT_EQ(gemerkt->grund, "bild_grafik");
  EXPECT_TRUE(fs::exists(quelle / "logo.png"));  // the file stays where it is
  // rfind with position 0 tests for a prefix, so the note may go on after these words.
  EXPECT_TRUE(std::any_of(r.notes.begin(), r.notes.end(), [](const std::string& n) {
    return n.rfind("2 eindeutig sonstige Bilder nicht aufgenommen", 0) == 0;
  }));

  // The card is a graphic by its pixels but carries an invoice: taken in, and
  // the text read for the check is kept so it is not read twice.
  auto karte_dok = dokument("karte.png");
  ASSERT_TRUE(karte_dok);
  // Without tesseract the card must still be taken in, but no text can be expected for it.
  if (ocr::tesseract_pfad()) {
    EXPECT_FALSE((*karte_dok)["ocr_text"].is_null());
    EXPECT_NE((*karte_dok)["ocr_text"].as_text().find("119"), std::string::npos);
  }
  // The holiday photo is no graphic by its pixels, so intake had no reason to read its text.
  EXPECT_TRUE((*dokument("urlaub.jpg"))["ocr_text"].is_null());

  // The next pass knows them by path, size and time without reading them.
  auto zweiter = ingest::ingest_folder(*conn, settings, {quelle.string()});
  EXPECT_TRUE(zweiter.new_ids.empty());
  // Remembered files count in both numbers: the two images are still skipped, and both were known
  // from the first pass. The four files taken in before do not become new documents again.
  EXPECT_EQ(zweiter.uebersprungen_sonstige, 2);
  EXPECT_EQ(zweiter.uebersprungen_gemerkt, 2);
}

}  // namespace
}  // namespace fendrel::bildurteil
