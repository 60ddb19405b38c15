/*
 * Tests the preparation of images, the merging of readings and the decision when a page is read
 * again, partly on plain values and partly through whole engine runs. Most engine runs use a shell
 * script in place of the real program: it answers with fixed tables, and in several tests it also
 * logs its arguments, so that the log shows which calls an image cost and in what order. The
 * chosen program is process-wide state, so only one script can be in force at a time and each test
 * has to put the default back.
 */
#include "fendrel/ocr/tesseract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "fendrel/ocr/fehler.hpp"
#include "fendrel/util/fs.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fendrel::ocr {
namespace {

using test::TempDir;

// Points the engine at a scripted program for one test and back afterwards.
class Programm {
 public:
  // The script lives inside dir, so the TempDir has to be declared before the Programm: the engine
  // is then pointed back before the folder disappears.
  Programm(const TempDir& dir, const std::string& skript) : pfad_(dir / "tesseract") {
    // The first line lets the system start the file through the shell, and the execute bit set
    // next is needed for it to start at all.
    util::write_atomic(pfad_, "#!/bin/sh\n" + skript);
    ::chmod(pfad_.c_str(), 0755);
    tesseract_programm_vorgeben(pfad_);
  }
  // Runs even when an ASSERT leaves the test early, so the next test never inherits the path of a
  // deleted script.
  ~Programm() { tesseract_programm_zuruecksetzen(); }

 private:
  std::filesystem::path pfad_;
};

// The last field is the same for every word, so zeilen_aus_woertern puts them all on one line,
// joined by spaces.
Wort wort(const std::string& text, double conf, int links, int oben = 0, int breite = 10,
          int hoehe = 10) {
  return {text, conf, links, oben, breite, hoehe, {1, 1, 1}};
}

TEST(Tesseract, WorkingSizeAndPreparation) {
  cv::Mat foto(4000, 6000, CV_8UC1, cv::Scalar(128));
  cv::Mat klein = auf_arbeitsgroesse(foto);
  // 6000 x 4000 is 24 million pixels; 5477 x 3651 is just under 20 million with the 3:2 shape
  // kept. The 6 million pixels of mittel are left alone.
  EXPECT_EQ(klein.cols, 5477);
  EXPECT_EQ(klein.rows, 3651);
  cv::Mat mittel(2000, 3000, CV_8UC1);
  EXPECT_EQ(auf_arbeitsgroesse(mittel).cols, 3000);

  cv::Mat seite(600, 800, CV_8UC3, cv::Scalar(150, 150, 150));
  cv::rectangle(seite, {10, 10}, {100, 100}, cv::Scalar(100, 100, 100), cv::FILLED);
  cv::Mat p = preprocess(seite);
  EXPECT_EQ(p.cols, 1600);
  EXPECT_EQ(p.rows, 1200);
  EXPECT_EQ(p.channels(), 1);
  double lo, hi;
  // The page was doubled, so this window covers 200 to 600 by 200 to 500 of the original and
  // misses the dark square, which ends near 100. It sees only the background, whose 150 has to
  // come out as 255.
  cv::minMaxLoc(p(cv::Rect(400, 400, 800, 600)), &lo, &hi);
  EXPECT_EQ(hi, 255);  // the lightest value became white
  // At 1000 pixels wide the image is not enlarged, and a single grey value leaves the contrast
  // step no spread to work with.
  EXPECT_EQ(preprocess(cv::Mat(1200, 1000, CV_8UC1, cv::Scalar(0))).cols, 1000);
  // EXIF orientation 6: turned clockwise, sides swapped.
  cv::Mat hoch = preprocess(cv::Mat(1000, 2000, CV_8UC1, cv::Scalar(9)), 6);
  EXPECT_EQ(hoch.cols, 1000);
  EXPECT_EQ(hoch.rows, 2000);
}

TEST(Tesseract, MergeKeepsTheBetterOverlappingWord) {
  EXPECT_DOUBLE_EQ(ueberlappung(wort("a", 1, 0), wort("b", 1, 0)), 1.0);
  // Shared area over joint area: boxes of 10 x 10 shifted by 5 share 50 of 100 + 100 - 50 = 150.
  EXPECT_DOUBLE_EQ(ueberlappung(wort("a", 1, 0), wort("b", 1, 5)), 50.0 / 150.0);
  EXPECT_DOUBLE_EQ(ueberlappung(wort("a", 1, 0), wort("b", 1, 20)), 0.0);
  // Faktura is shifted by 1 and shares 90 of 110, well over half, so it replaces Faklura. 128 is
  // shifted by 6 and shares only 40 of 160, a quarter; it neither replaces 123 nor joins the list
  // as a fourth word.
  const std::vector<Wort> erste = {wort("Faklura", 50, 0), wort("nr", 90, 30), wort("123", 40, 60)};
  const std::vector<Wort> zweite = {wort("Faktura", 95, 1), wort("nr.", 80, 30),
                                    wort("128", 70, 66)};
  auto m = zusammenfuehren({erste, zweite});
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].text, "Faktura");  // better and overlapping
  EXPECT_EQ(m[0].links, 0);         // keeps its own box
  EXPECT_EQ(m[1].text, "nr");       // the other is worse
  EXPECT_EQ(m[2].text, "123");      // better but overlaps by less than half
  auto l = zeilen_aus_woertern(m);
  EXPECT_EQ(l.text, "Faktura nr 123");
  // Word confidences run from 0 to 100, the line result from 0 to 1: the mean of 95, 90 and 40 is
  // 75, so 0.75. Without words there is no mean and the value stays unset.
  EXPECT_DOUBLE_EQ(*l.konfidenz, (95 + 90 + 40) / 3.0 / 100.0);
  EXPECT_FALSE(zeilen_aus_woertern({}).konfidenz);
}

TEST(Tesseract, ReReadingLanguages) {
  const std::string deutsch = "Rechnung Datum Betrag Summe zahlbar innerhalb";
  const std::string polnisch = "Faktura nabywca sprzedawca kwota brutto razem do zapłaty";
  const std::string russisch = "Счёт на оплату поставщик покупатель итого к оплате";
  const std::string wirr = "Xq zzv";
  // The text is in the first language of the list, which has already read it, so nothing is left
  // to read again.
  EXPECT_TRUE(nachlese_sprachen(deutsch, {"deu", "eng", "pol"}).empty());
  EXPECT_EQ(nachlese_sprachen(polnisch, {"deu", "eng", "pol"}), (std::vector<std::string>{"pol"}));
  // The detected language moves to the front. Russian keeps eng behind it, while Polish above is
  // read alone.
  EXPECT_EQ(nachlese_sprachen(russisch, {"eng", "rus"}), (std::vector<std::string>{"rus", "eng"}));
  EXPECT_TRUE(nachlese_sprachen(polnisch, {"deu", "eng"}).empty());  // not in the list
  EXPECT_TRUE(nachlese_sprachen(wirr, {"deu", "eng"}).empty());
}

TEST(Tesseract, RealProgramReadsARenderedPage) {
  TempDir dir;
  test::png_mit_text(dir / "seite.png", {"Rechnung Nr. 4711", "Gesamtbetrag 119,00 EUR"});
  TesseractEngine engine;
  // Needs an installed Tesseract with German data; without it this test fails and does not skip.
  ASSERT_TRUE(engine.available());
  auto sprachen = tesseract_sprachen();
  ASSERT_TRUE(sprachen);
  EXPECT_TRUE(sprachen->count("deu"));
  OcrResult r = engine.recognize_image(dir / "seite.png", {"deu", "eng"});
  EXPECT_EQ(r.engine, "tesseract");
  EXPECT_NE(r.text.find("Rechnung"), std::string::npos);
  EXPECT_NE(r.text.find("\n"), std::string::npos);  // two lines
  ASSERT_TRUE(r.confidence);
  EXPECT_GT(*r.confidence, 0.6);

  // A page turned on its side is turned back by orientation detection (a
  // page of enough lines for the detector to be sure).
  test::png_mit_text(dir / "seite.png",
                     {"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. 4711 vom 05.03.2024",
                      "Beratung 1 x 100,00 EUR", "Nettobetrag 100,00 EUR", "Umsatzsteuer 19 % 19,00 EUR",
                      "Gesamtbetrag 119,00 EUR", "Zahlbar innerhalb von 14 Tagen ohne Abzug"});
  cv::Mat bild = cv::imread((dir / "seite.png").string());
  cv::Mat quer;
  // The page is laid on its side counterclockwise, so the engine has to turn it a quarter
  // clockwise before Rechnung can be read.
  cv::rotate(bild, quer, cv::ROTATE_90_COUNTERCLOCKWISE);
  cv::imwrite((dir / "quer.png").string(), quer);
  EXPECT_NE(engine.recognize_image(dir / "quer.png", {"deu", "eng"}).text.find("Rechnung"),
            std::string::npos);
}

TEST(Tesseract, ReReadingRunsOnlyForAnotherDetectedLanguage) {
  TempDir dir;
  const auto log = dir / "aufrufe.log";
  // Logs each call, then answers by its arguments: three languages for the list, no turn for the
  // orientation check, otherwise a table of six Polish words. Their confidence is 95 when Polish
  // reads alone and 60 in any other reading. The last row, with confidence -1 and blank text, is
  // no word and must reach neither the text nor the mean.
  Programm p(dir, "echo \"$@\" >> " + log.string() + R"(
case "$*" in *--list-langs*) printf 'List of available languages in "/x/" (3):\ndeu\neng\npol\n'; exit 0;; esac
case "$*" in *"--psm 0"*) echo "Rotate: 0"; exit 0;; esac
printf 'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n'
C=60; case "$*" in *"-l pol tsv"*) C=95;; esac
i=0; for w in Faktura nabywca sprzedawca kwota brutto razem; do i=$((i+1)); printf '5\t1\t1\t1\t1\t%d\t%d\t10\t50\t20\t%d\t%s\n' $i $((i*60)) $C $w; done
printf '5\t1\t1\t1\t1\t9\t0\t0\t1\t1\t-1\t \n'
)");
  test::png_mit_text(dir / "seite.png", {"egal"});
  OcrResult r = TesseractEngine().recognize_image(dir / "seite.png", {"deu", "eng", "pol"});
  EXPECT_EQ(r.text, "Faktura nabywca sprzedawca kwota brutto razem");
  // Exactly 0.95 means that all six words came from the Polish reading; a single 60 left over from
  // the first one would lower the mean.
  EXPECT_DOUBLE_EQ(*r.confidence, 0.95);
  const std::string aufrufe = util::read_file(log);
  // The head language first; its text shows Polish, so Polish reads again.
  EXPECT_NE(aufrufe.find("-l deu tsv"), std::string::npos);
  EXPECT_NE(aufrufe.find("-l pol tsv"), std::string::npos);
  EXPECT_EQ(aufrufe.find("-l deu+eng+pol tsv"), std::string::npos);
}

// Every child runs single-threaded, receipt-shaped images in block mode, and
// the environment of the program itself stays as it was.
TEST(Tesseract, ChildrenRunOnOneThreadAndReceiptsAsOneBlock) {
  TempDir dir;
  const auto log = dir / "aufrufe.log";
  // Writes the child's OMP_THREAD_LIMIT in front of the arguments. The variable is unset in the
  // test process below, so a 1 in the log can only have been set for the child.
  Programm p(dir, "echo \"OMP=$OMP_THREAD_LIMIT $*\" >> " + log.string() + R"(
case "$*" in *--list-langs*) printf 'List of available languages in "/x/" (1):\ndeu\n'; exit 0;; esac
printf 'level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n'
i=0; for w in Rechnung Datum Betrag; do i=$((i+1)); printf '5\t1\t1\t1\t1\t%d\t%d\t10\t50\t20\t91\t%s\n' $i $((i*60)) $w; done
)");
  ::unsetenv("OMP_THREAD_LIMIT");
  // Three times as tall as wide, the shape of a receipt; the other image, at 1.4 times, is an
  // ordinary page. The script ignores the pixels, so only the shape can make the calls differ.
  cv::imwrite((dir / "bon.png").string(), cv::Mat(2400, 800, CV_8UC1, cv::Scalar(255)));
  cv::imwrite((dir / "seite.png").string(), cv::Mat(1400, 1000, CV_8UC1, cv::Scalar(255)));
  TesseractEngine engine;
  EXPECT_EQ(engine.recognize_image(dir / "bon.png", {"deu"}).text, "Rechnung Datum Betrag");
  EXPECT_EQ(engine.recognize_image(dir / "seite.png", {"deu"}).text, "Rechnung Datum Betrag");
  EXPECT_EQ(std::getenv("OMP_THREAD_LIMIT"), nullptr);
  std::istringstream aufrufe(util::read_file(log));
  std::vector<std::string> lesungen;
  for (std::string z; std::getline(aufrufe, z);) {
    EXPECT_EQ(z.rfind("OMP=1 ", 0), 0u) << z;
    // The thread limit is checked on every call, the language query included, but only calls that
    // ask for tsv count as readings.
    if (z.find(" tsv") != std::string::npos) lesungen.push_back(z);
  }
  // Sure readings: no orientation check, one call per image.
  ASSERT_EQ(lesungen.size(), 2u);
  EXPECT_NE(lesungen[0].find("--psm 6"), std::string::npos) << lesungen[0];
  EXPECT_EQ(lesungen[1].find("--psm"), std::string::npos) << lesungen[1];
}

// What the scripted program answers: orientation detection says `osd`; a
// reading prints the words `woerter` with confidence `conf`, chosen by the
// shell patterns of `lesungen` on the arguments (the last "*" catches all).
struct Antworten {
  // Pasted into a single-quoted printf format in the script, so line ends are written as an
  // escaped backslash and n, and a quote or percent sign would break it.
  std::string osd;
  std::vector<std::tuple<std::string, int, std::string>> lesungen;  // pattern, conf, words
};

// Builds a script that logs its arguments, settles the language query and the orientation check
// with an early exit, and prints the word table for everything else. The backslashes are doubled
// because printf in the shell, not C++, has to turn them into tabs and line ends.
std::string skript(const std::filesystem::path& log, const Antworten& a) {
  std::string s = "echo \"$*\" >> " + log.string() + "\n" +
                  "case \"$*\" in *--list-langs*) printf 'List of available languages in \"/x/\" (3):\\ndeu\\neng\\npol\\n'; exit 0;; esac\n"
                  "case \"$*\" in *\"--psm 0\"*) printf '" + a.osd + "'; exit 0;; esac\n"
                  "printf 'level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n'\n"
                  "case \"$*\" in\n";
  // The shell takes the first pattern that fits, so narrow patterns have to stand before the
  // catch-all.
  for (const auto& [muster, conf, woerter] : a.lesungen)
    s += "  " + muster + ") C=" + std::to_string(conf) + "; W='" + woerter + "';;\n";
  // W stands unquoted so that the shell splits it at the spaces. Each word gets its own line
  // number and a box 30 below the last; with a height of 20 the boxes never touch, and the nth
  // words of two readings lie exactly on each other.
  s += "esac\n"
       "i=0; for w in $W; do i=$((i+1)); printf '5\\t1\\t1\\t1\\t%d\\t1\\t10\\t%d\\t50\\t20\\t%d\\t%s\\n' $i $((i*30)) $C $w; done\n";
  return s;
}

struct Gezaehlt {
  std::vector<std::string> lesungen;  // the arguments of each reading
  int ausrichtung = 0;
};

// Sorts the logged calls: language queries are dropped, orientation checks counted, and the rest
// kept as readings. Of a reading only what follows stdout remains, 7 characters with the leading
// space and one more for the space after it, so the image path does not disturb the comparison.
Gezaehlt zaehlen(const std::filesystem::path& log) {
  Gezaehlt g;
  std::istringstream in(util::read_file(log));
  for (std::string z; std::getline(in, z);) {
    if (z.find("--list-langs") != std::string::npos) continue;
    if (z.find("--psm 0") != std::string::npos)
      ++g.ausrichtung;
    else
      g.lesungen.push_back(z.substr(z.find(" stdout") + 8));
  }
  return g;
}

// The calls one image costs: a sure first reading in the head language is
// the only one, even when a further language has a share of its noisy text;
// another sure language reads once more; a weak page gets its second looks
// within 1 + MAX_NACHLESUNGEN readings; an orientation answer below 1.5 is
// no answer and costs no turned reading.
TEST(Tesseract, CallsPerImage) {
  // The short words at the end also count for Polish, which gives that language a share without
  // making the German reading doubtful.
  const std::string deutsch_mit_rauschen = "Summe Betrag Datum MwSt Gesamt Netto Brutto z w i na";
  const std::string polnisch = "Faktura nabywca sprzedawca kwota brutto razem";
  const std::string wirr = "Qxv Zrt Wmpl Krst Vrbn Tzkl Hrmp Gwlt Frnk Blzt Xqrt Mnvb";
  struct Fall {
    std::string name;
    Antworten antworten;
    std::vector<std::string> lesungen;  // expected, in order
    int ausrichtung;
    std::string text;
  };
  // In the third case the first reading has confidence 20, and the one with all languages wins
  // with 40. Its Polish words are doubled to twelve, as many as in wirr, so every box has a
  // counterpart. The orientation answer of 5.0 is believed and costs one more reading than in the
  // fourth case, where 1.2 is not.
  const std::vector<Fall> faelle = {
      {"German receipt, Polish share in its noise", {"Rotate: 0\\n", {{"*", 90, deutsch_mit_rauschen}}},
       {"-l deu tsv"}, 0, "Summe"},
      {"Polish page read again once in Polish",
       {"Rotate: 0\\n", {{"*\"-l pol \"*", 95, polnisch}, {"*", 60, polnisch}}},
       {"-l deu tsv", "-l pol tsv"}, 0, "Faktura"},
      {"weak page: every language, turn, block, and no reading beyond the cap",
       {"Rotate: 90\\nOrientation confidence: 5.0\\n",
        {{"*\"-l deu+eng+pol \"*", 40, polnisch + " " + polnisch}, {"*", 20, wirr}}},
       {"-l deu tsv", "-l deu+eng+pol tsv", "-l deu --psm 6 tsv", "-l deu --psm 6 tsv"}, 1, "Faktura"},
      {"unsure orientation answer turns nothing",
       {"Rotate: 180\\nOrientation confidence: 1.2\\n", {{"*", 20, wirr}}},
       {"-l deu tsv", "-l deu+eng+pol tsv", "-l deu --psm 6 tsv"}, 1, "Qxv"},
  };
  for (const auto& f : faelle) {
    // A fresh folder for each case starts the log empty; otherwise calls of earlier cases would be
    // counted again.
    TempDir dir;
    const auto log = dir / "aufrufe.log";
    Programm p(dir, skript(log, f.antworten));
    test::png_mit_text(dir / "seite.png", {"egal"});
    OcrResult r = TesseractEngine().recognize_image(dir / "seite.png", {"deu", "eng", "pol"});
    auto g = zaehlen(log);
    EXPECT_EQ(g.lesungen, f.lesungen) << f.name;
    EXPECT_EQ(g.ausrichtung, f.ausrichtung) << f.name;
    // Only the start is compared, because the script puts every word on a line of its own.
    EXPECT_EQ(r.text.rfind(f.text, 0), 0u) << f.name << ": " << r.text;
  }
}

// Orientation answers: turned only when the detector is sure enough.
TEST(Tesseract, OrientationAnswersBelowTheThresholdAreNoAnswer) {
  // The threshold itself still counts: 1.50 turns the page and 1.49 does not. A rotation of 0
  // stands both for an unsure answer and for one that cannot be read.
  const std::vector<std::pair<std::string, int>> faelle = {
      {"Rotate: 90\\nOrientation confidence: 3.20\\n", 90},
      {"Rotate: 180\\nOrientation confidence: 1.50\\n", 180},
      {"Rotate: 180\\nOrientation confidence: 1.49\\n", 0},
      {"Rotate: 270\\nOrientation confidence: 0.36\\n", 0},
      {"Rotate: 90\\n", 0},  // no confidence at all
      {"kaputt\\n", 0},
  };
  for (const auto& [antwort, drehung] : faelle) {
    TempDir dir;
    // Gives the same answer to every call, whatever the arguments.
    Programm p(dir, "printf '" + antwort + "'\n");
    EXPECT_EQ(ausrichtung_erkennen(cv::Mat(100, 100, CV_8UC1, cv::Scalar(255)), 5).drehung, drehung) << antwort;
  }
}

TEST(Tesseract, TimeOutIsAPermanentFailure) {
  TempDir dir;
  // The language query fails at once and only the reading hangs. exec makes sleep the very process
  // the engine started; as a child of the shell it could outlive a killed shell and hold the
  // output open.
  Programm p(dir, "case \"$*\" in *--list-langs*) exit 1;; esac\nexec sleep 30\n");
  test::png_mit_text(dir / "seite.png", {"egal"});
  // Unset means that the program could not say; an empty set, as in the next test, means that
  // there is no program. The reading below is tried all the same.
  EXPECT_EQ(tesseract_sprachen(), std::nullopt);  // the program cannot say
  try {
    TesseractEngine().recognize_image(dir / "seite.png", {"deu"}, 1);
    ADD_FAILURE();
  } catch (const NichtLesbar& e) {
    // The short key is checked apart from the German message, which names the limit passed in.
    EXPECT_EQ(e.grund(), "ocr_zeit");
    EXPECT_STREQ(e.what(),
                 "Texterkennung hat die Frist von 1 Sekunden überschritten, die Seite gilt als "
                 "nicht lesbar.");
  }
}

TEST(Tesseract, MissingOrFailingProgram) {
  tesseract_programm_vorgeben(std::nullopt);
  EXPECT_FALSE(TesseractEngine().available());
  EXPECT_EQ(tesseract_sprachen(), std::set<std::string>{});
  EXPECT_THROW(ocr_woerter(cv::Mat(10, 10, CV_8UC1), {"deu"}, 5), TesseractError);
  // No Programm guards this part, so the default is restored by hand. The checks above are EXPECT
  // and not ASSERT, so a failed one still reaches this line.
  tesseract_programm_zuruecksetzen();
  TempDir dir;
  // A program that exits with an error gives the same exception type as a missing one, unlike the
  // time-out above.
  Programm p(dir, "echo kaputt >&2; exit 1\n");
  EXPECT_THROW(ocr_woerter(cv::Mat(10, 10, CV_8UC1, cv::Scalar(255)), {"deu"}, 5), TesseractError);
}

}  // namespace
}  // namespace fendrel::ocr
