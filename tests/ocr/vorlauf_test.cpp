// The read-ahead pool with real worker processes (the support program
// vorlauf_arbeiter), real PDFs and images.
#include "fendrel/ocr/vorlauf.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/ocr/fehler.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/util/fs.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

fs::path arbeiterprogramm() {
  const char* b = std::getenv("FENDREL_TEST_BINARY_DIR");
  return fs::path(b ? b : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter";
}

class VorlaufTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  config::Settings settings;
  std::vector<db::Zeile> rows;

  VorlaufTest() {
    settings.data_dir = tmp.path();
    fs::create_directories(tmp / "dokumente");
    ocr::arbeiterprogramm_setzen(arbeiterprogramm());
  }
  ~VorlaufTest() override {
    if (pfad) ocr::tesseract_programm_zuruecksetzen();
    ocr::arbeiterprogramm_setzen(std::nullopt);
    ::unsetenv("FENDREL_TEST_VORLAUF_ABSTURZ");
  }

  void zeile(std::int64_t id, const std::string& name, std::optional<std::string> text = std::nullopt) {
    rows.emplace_back(std::vector<std::string>{"id", "stored_path", "ocr_text"},
                      std::vector<db::Wert>{db::Wert(id), db::Wert("dokumente/" + name), db::Wert(text)});
  }
  // An image of the given size for the scripted Tesseract below; `roh`
  // stores it uncompressed, so that its file grows with its size.
  void bild(std::int64_t id, const std::string& name, int seite, bool roh = false) {
    std::vector<int> art;
    if (roh) art = {cv::IMWRITE_PNG_COMPRESSION, 0};
    cv::imwrite((tmp / "dokumente" / name).string(), cv::Mat(seite, seite, CV_8UC1, cv::Scalar(255)), art);
    zeile(id, name);
  }
  // A Tesseract first on PATH (for the workers) and in this process that
  // reads "Rechnung Datum Betrag" from every image. Readings of images of
  // `haltend` pixels square wait until the file `los` exists; every other
  // reading is noted in `gelesen` with its languages and in `reihe` with
  // its image size, every language question in `gefragt`.
  std::optional<test::Umgebungsvariable> pfad;
  fs::path gelesen, los, gefragt, reihe;
  void lesende_attrappe(int haltend) {
    const fs::path bin = tmp / "bin";
    gelesen = tmp / "gelesen";
    los = tmp / "los";
    gefragt = tmp / "gefragt";
    reihe = tmp / "reihe";
    fs::create_directories(bin);
    const std::string groesse = std::to_string(haltend) + " " + std::to_string(haltend);
    util::write_atomic(bin / "tesseract", "#!/bin/sh\n"
                       "case \"$*\" in *--list-langs*) echo x >> '" + gefragt.string() + "'; printf 'List of available languages in \"/x/\" (1):\\ndeu\\n'; exit 0;; esac\n"
                       "case \"$*\" in *\"--psm 0\"*) echo 'Rotate: 0'; exit 0;; esac\n"
                       "if head -c 32 \"$1\" | grep -q '" + groesse + "'; then\n"
                       "  i=0; while [ ! -e '" + los.string() + "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done\n"
                       "else echo \"$*\" | sed 's/.* -l \\([^ ]*\\).*/\\1/' >> '" + gelesen.string() + "'; "
                       "head -c 32 \"$1\" | grep -ao '[0-9][0-9]* [0-9][0-9]*' | head -n 1 >> '" + reihe.string() + "'; fi\n"
                       "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'\n"
                       "i=0; for w in Rechnung Datum Betrag; do i=$((i+1)); "
                       "printf '5\\t1\\t1\\t1\\t1\\t%d\\t%d\\t10\\t50\\t20\\t91\\t%s\\n' $i $((i*60)) $w; done\n");
    fs::permissions(bin / "tesseract", fs::perms::owner_all);
    pfad.emplace("PATH", bin.string() + ":" + std::getenv("PATH"));
    ocr::tesseract_programm_vorgeben(bin / "tesseract");
  }
  static std::vector<std::string> zeilen_von(const fs::path& datei) {
    std::error_code ec;
    if (!fs::exists(datei, ec)) return {};
    std::istringstream in(util::read_file(datei));
    std::vector<std::string> out;
    for (std::string z; std::getline(in, z);) out.push_back(z);
    return out;
  }
  int lesungen() const { return static_cast<int>(zeilen_von(gelesen).size()); }

  void pdf(std::int64_t id, const std::string& name) {
    test::pdf_mit_text(tmp / "dokumente" / name,
                       {{"Rechnung Nummer " + std::to_string(id), "Dies ist ein Text mit genug Zeichen."}});
    zeile(id, name);
  }

  struct Gesehen {
    std::vector<std::int64_t> ids;
    std::vector<std::string> texte, gruende;
  };
  // Every document handed back; `danach` is told each id once it is taken.
  Gesehen alle(ocr::Vorlauf& v, const std::function<void(std::int64_t)>& danach = {}) {
    Gesehen g;
    while (auto d = v.naechster()) {
      g.ids.push_back(d->row["id"].as_int());
      if (danach) danach(g.ids.back());
      std::string text, grund;
      if (d->ocr) text = d->ocr->text;
      if (d->fehler) {
        try {
          std::rethrow_exception(d->fehler);
        } catch (const ocr::NichtLesbar& e) {
          grund = e.grund();
        } catch (const std::exception& e) {
          grund = "anders";
        }
      }
      g.texte.push_back(text);
      g.gruende.push_back(grund);
    }
    return g;
  }
};

TEST_F(VorlaufTest, WorkersKeepOrderAndCarryReasons) {
  for (int i = 1; i <= 10; ++i) {
    if (i == 4)
      zeile(i, "fehlt.pdf");
    else if (i == 6) {
      std::ofstream(tmp / "dokumente" / "leer.pdf");
      zeile(i, "leer.pdf");
    } else if (i == 8)
      zeile(i, "schon.pdf", "gespeicherter Text");
    else
      pdf(i, "d" + std::to_string(i) + ".pdf");
  }
  ocr::Vorlauf v(rows, settings, 3);
  ASSERT_TRUE(v.im_pool());
  auto g = alle(v);
  EXPECT_EQ(g.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_NE(g.texte[0].find("Rechnung Nummer 1"), std::string::npos);
  EXPECT_NE(g.texte[9].find("Rechnung Nummer 10"), std::string::npos);
  EXPECT_EQ(g.gruende[3], "anders");      // missing in the store
  EXPECT_EQ(g.gruende[5], "datei_leer");  // reason code arrives unchanged
  EXPECT_EQ(g.texte[7], "");              // stored text: handed back without reading
  EXPECT_EQ(v.gelesen_im_pool(), 9u);
  EXPECT_EQ(v.gelesen_seriell(), 0u);
}

TEST_F(VorlaufTest, CrashingWorkerFailsOnlyThatFile) {
  for (int i = 1; i <= 6; ++i) pdf(i, "d" + std::to_string(i) + ".pdf");
  ::setenv("FENDREL_TEST_VORLAUF_ABSTURZ", "d3.pdf", 1);
  ocr::Vorlauf v(rows, settings, 2);
  auto g = alle(v);
  EXPECT_EQ(g.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(g.gruende[2], "datei_defekt");
  for (int i : {0, 1, 3, 4, 5}) EXPECT_NE(g.texte[i].find("Rechnung"), std::string::npos) << i;
  EXPECT_TRUE(v.im_pool());
}

// The crashed worker cannot be replaced: the pool breaks, and what it had
// not read yet is read on this thread. The images behind the crashing file
// are held in their reading until the run has that file, so that a rest is
// certainly left however fast the pool reads.
TEST_F(VorlaufTest, BrokenPoolFinishesSerially) {
  for (int i = 1; i <= 5; ++i) pdf(i, "d" + std::to_string(i) + ".pdf");
  lesende_attrappe(1200);
  for (int i = 6; i <= 16; ++i) bild(i, "d" + std::to_string(i) + ".png", 1200);
  // a copy of the worker program that disappears once the workers run:
  // the crashed worker cannot be replaced
  fs::copy_file(arbeiterprogramm(), tmp / "arbeiter");
  fs::permissions(tmp / "arbeiter", fs::perms::owner_all);
  ocr::arbeiterprogramm_setzen(tmp / "arbeiter");
  ::setenv("FENDREL_TEST_VORLAUF_ABSTURZ", "d5.pdf", 1);
  ocr::Vorlauf v(rows, settings, 2);
  ASSERT_TRUE(v.im_pool());
  fs::remove(tmp / "arbeiter");
  auto g = alle(v, [&](std::int64_t id) {
    if (id == 5) util::write_atomic(los, "");
  });
  ASSERT_EQ(g.ids.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g.ids[i], i + 1);
  EXPECT_FALSE(v.im_pool());
  EXPECT_GE(v.gelesen_seriell(), 11u);  // every image behind the crash
  EXPECT_EQ(g.gruende[4], "datei_defekt");  // never read again inside the program
  for (int i = 0; i < 16; ++i)
    if (i != 4) {
      EXPECT_NE(g.texte[i].find("Rechnung"), std::string::npos) << i;
    }
}

// One slow document at the head of the list must not leave the other
// workers idle: while it is being read, every document behind it is read
// too (more than the read-ahead of eight), and the results still come back
// in list order.
TEST_F(VorlaufTest, ASlowDocumentDoesNotKeepTheOtherWorkersIdle) {
  lesende_attrappe(1200);
  bild(1, "langsam.png", 1200);
  const int andere = 20;
  for (int i = 2; i <= andere + 1; ++i) bild(i, "b" + std::to_string(i) + ".png", 1100);
  ocr::Vorlauf v(rows, settings, 2);
  ASSERT_TRUE(v.im_pool());
  Gesehen g;
  std::thread verbraucher([&] { g = alle(v); });
  // Waits for a state, never measures a time: the limit only keeps a fault from hanging the test.
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (lesungen() < andere && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int vorher = lesungen();
  util::write_atomic(los, "");
  verbraucher.join();
  EXPECT_EQ(vorher, andere);  // all were read while the first was still being read
  ASSERT_EQ(g.ids.size(), static_cast<std::size_t>(andere + 1));
  for (int i = 0; i <= andere; ++i) EXPECT_EQ(g.ids[i], i + 1);
  for (const auto& t : g.texte) EXPECT_EQ(t, "Rechnung Datum Betrag");
  EXPECT_EQ(v.gelesen_seriell(), 0u);
}

// A free worker takes the document the run waits for next, else the largest
// waiting one, so that long readings do not start last.
TEST_F(VorlaufTest, TheLargestWaitingImageIsReadFirst) {
  lesende_attrappe(1200);
  bild(1, "erst.png", 1200);  // holds one worker until `los` exists
  const std::vector<int> seiten = {1100, 1300, 1500, 1400, 1250};
  for (std::size_t i = 0; i < seiten.size(); ++i)
    bild(static_cast<std::int64_t>(i) + 2, "b" + std::to_string(i) + ".png", seiten[i], true);
  ocr::Vorlauf v(rows, settings, 2);
  ASSERT_TRUE(v.im_pool());
  Gesehen g;
  std::thread verbraucher([&] { g = alle(v); });
  // Waits for a state, never measures a time: the limit only keeps a fault from hanging the test.
  const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (lesungen() < 5 && std::chrono::steady_clock::now() < ende)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  util::write_atomic(los, "");
  verbraucher.join();
  EXPECT_EQ(zeilen_von(reihe),
            (std::vector<std::string>{"1500 1500", "1400 1400", "1300 1300", "1250 1250", "1100 1100"}));
  EXPECT_EQ(g.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  for (const auto& t : g.texte) EXPECT_EQ(t, "Rechnung Datum Betrag");
}

// Workers take over what the program learnt from Tesseract, and read with
// the languages they would have found themselves.
TEST_F(VorlaufTest, TesseractIsAskedForItsLanguagesOncePerProgram) {
  lesende_attrappe(1200);
  for (int i = 1; i <= 6; ++i) bild(i, "b" + std::to_string(i) + ".png", 1100);
  for (int lauf = 0; lauf < 2; ++lauf) {
    ocr::Vorlauf v(rows, settings, 3);
    ASSERT_TRUE(v.im_pool());
    auto g = alle(v);
    ASSERT_EQ(g.texte.size(), 6u);
    for (const auto& t : g.texte) EXPECT_EQ(t, "Rechnung Datum Betrag");
    EXPECT_EQ(v.gelesen_seriell(), 0u);
  }
  EXPECT_EQ(zeilen_von(gefragt).size(), 1u);
  const auto sprachen = zeilen_von(gelesen);
  EXPECT_EQ(sprachen.size(), 12u);
  for (const auto& s : sprachen) EXPECT_EQ(s, "deu");
}

TEST_F(VorlaufTest, PasswordProtectedPdfArrivesFromTheWorkerWithItsReason) {
  pdf(1, "offen.pdf");
  test::qpdf({"--encrypt", "geheim", "besitzer", "256", "--", (tmp / "dokumente" / "offen.pdf").string(),
              (tmp / "dokumente" / "geschuetzt.pdf").string()});
  zeile(2, "geschuetzt.pdf");
  pdf(3, "danach.pdf");
  ocr::Vorlauf v(rows, settings, 2);
  ASSERT_TRUE(v.im_pool());
  auto g = alle(v);
  EXPECT_EQ(g.gruende, (std::vector<std::string>{"", "pdf_passwort", ""}));
  EXPECT_NE(g.texte[2].find("Rechnung Nummer 3"), std::string::npos);
  EXPECT_EQ(v.gelesen_seriell(), 0u);
}

TEST_F(VorlaufTest, NoWorkerProgramOrOneRowReadsSerially) {
  pdf(1, "a.pdf");
  {
    ocr::Vorlauf v(rows, settings, 4);
    EXPECT_FALSE(v.im_pool());
    EXPECT_EQ(alle(v).ids.size(), 1u);
  }
  pdf(2, "b.pdf");
  ocr::arbeiterprogramm_setzen("/bin/true");
  ocr::Vorlauf v(rows, settings, 2);
  EXPECT_FALSE(v.im_pool());
  auto g = alle(v);
  EXPECT_NE(g.texte[1].find("Rechnung Nummer 2"), std::string::npos);
  EXPECT_EQ(v.gelesen_seriell(), 2u);
}

// File names on Linux are bytes: a name that is not UTF-8 reaches the
// workers unchanged, and its date counts as in a reading on this thread.
TEST_F(VorlaufTest, FileKindsInThePoolCarryNamesThatAreNotUtf8) {
  std::vector<ocr::ArtAuftrag> auftraege;
  for (int i = 1; i <= 20; ++i) {
    pdf(i, "d" + std::to_string(i) + ".pdf");
    auftraege.push_back({"dokumente/d" + std::to_string(i) + ".pdf", "", "Scan_2024-03-0" + std::to_string(1 + i % 9) +
                                                                         (i % 2 ? "_M\xe4rz.pdf" : "_ok.pdf")});
  }
  std::vector<util::Json> gesehen(auftraege.size());
  ocr::dateiarten_im_pool(auftraege, settings, 2, [&](std::size_t i, const util::Json& j) { gesehen[i] = j; });
  for (std::size_t i = 0; i < auftraege.size(); ++i) {
    ASSERT_FALSE(gesehen[i].is_null()) << i;
    EXPECT_EQ(gesehen[i], ocr::dateiart_lesen(auftraege[i], settings)) << i;
  }
}

TEST(Vorlauf, WorkerCount) {
  config::Settings s;
  EXPECT_EQ(ocr::arbeiter_zahl(&s, 8), 6);
  EXPECT_EQ(ocr::arbeiter_zahl(&s, 16), 14);  // one core per worker: readings are single-threaded
  EXPECT_EQ(ocr::arbeiter_zahl(&s, 64), 16);
  EXPECT_EQ(ocr::arbeiter_zahl(&s, 2), 1);
  EXPECT_EQ(ocr::arbeiter_zahl(nullptr, 0), 1);
  s.processing.set_ocr_workers(1);
  EXPECT_EQ(ocr::arbeiter_zahl(&s, 16), 1);
}

}  // namespace
