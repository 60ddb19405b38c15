#pragma once
// Text recognition with the Tesseract program, one child process per call.
// A page is read once with the head language of the list; where the
// strongest detected language did not stand first it is read again per
// detected language and the readings are merged word by word.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "fendrel/ocr/base.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ocr {

inline constexpr long long MAX_OCR_PIXEL = 20'000'000LL;
inline constexpr int DEFAULT_TIMEOUT_SECONDS = 120;
inline constexpr std::size_t MAX_NACHLESUNGEN = 3;
// Page segmentation for receipt-shaped images: one uniform block of lines.
// The automatic layout analysis splits long narrow receipts into blocks and
// loses lines such as the total; on real till receipts the block mode read
// more totals than the single-column mode (12 against 10 of 14).
inline constexpr int SEITENMODUS_BELEG = 6;
// A reading with at least this mean word confidence, in a recognisable
// language, needs no second look.
// Upright till receipts read at 0.55 to 0.85, the same receipts turned by
// 90 or 180 degrees at 0.19 to 0.35.
inline constexpr double SICHERE_LESUNG = 0.45;

// Orientation answers below this confidence count as no answer.
inline constexpr double MIN_AUSRICHTUNG_SICHERHEIT = 1.5;

struct Ausrichtung {
  int drehung = 0;         // clockwise degrees: 0, 90, 180 or 270
  double konfidenz = 0;    // Tesseract's orientation confidence
};

struct Wort {
  std::string text;
  double conf = 0;  // 0..100
  int links = 0, oben = 0, breite = 0, hoehe = 0;
  std::tuple<int, int, int> zeile;  // block, paragraph, line
};

struct Lesung {
  std::string text;
  std::optional<double> konfidenz;  // 0..1
};

class TesseractEngine : public OcrEngine {
 public:
  std::string name() const override { return "tesseract"; }
  bool available() override;
  OcrResult recognize_image(const std::filesystem::path& path,
                            const std::vector<std::string>& languages) override;
  OcrResult recognize_image(const std::filesystem::path& path,
                            const std::vector<std::string>& languages, int timeout_seconds);
};

// The image scaled down (Lanczos) to at most MAX_OCR_PIXEL pixels.
cv::Mat auf_arbeitsgroesse(const cv::Mat& bild);
// Working size, EXIF orientation, greyscale, contrast stretch, doubled when
// small (shorter side below 1000 and longer side below 2000 pixels: a
// receipt strip is narrow because of its paper, and doubling it costs time
// and reads no better).
cv::Mat preprocess(const cv::Mat& bild, int orientierung = 1);

// `seitenmodus`: Tesseract's page segmentation mode, nothing for its default.
std::vector<Wort> ocr_woerter(const cv::Mat& bild, const std::vector<std::string>& languages,
                              int timeout_seconds, std::optional<int> seitenmodus = std::nullopt);
Lesung zeilen_aus_woertern(const std::vector<Wort>& woerter);
Lesung ocr_image(const cv::Mat& bild, const std::vector<std::string>& languages,
                 int timeout_seconds, std::optional<int> seitenmodus = std::nullopt);
// Orientation detection on a prepared image; no turn on any failure or an
// answer below MIN_AUSRICHTUNG_SICHERHEIT.
Ausrichtung ausrichtung_erkennen(const cv::Mat& bild, int timeout_seconds);
std::vector<std::string> nachlese_sprachen(const std::string& erster_text,
                                           const std::vector<std::string>& languages);
Lesung nachlesen(const cv::Mat& bild, const Lesung& erste,
                 const std::vector<std::string>& languages, int timeout_seconds,
                 std::optional<int> seitenmodus = std::nullopt);
// A prepared image of a file: receipt-shaped images as one block, read
// first with the head language, with every language too when that reading
// shows much text in no language. A weak reading (low confidence or no
// recognisable language) is tried again turned by orientation detection
// (when allowed), then, if it was read with the automatic layout, as one
// block; the reading with more confidently read text (mean confidence
// times length) is kept. A sure language other than the head one reads it again. Beside
// the first reading a page has at most MAX_NACHLESUNGEN readings.
Lesung bild_erkennen(const cv::Mat& vorbereitet, const std::vector<std::string>& languages,
                     int timeout_seconds, bool drehung_pruefen);
// Merges readings: the first gives words, order and lines; a word takes the
// text and confidence of a better word of another reading whose box overlaps
// it by at least half (intersection over union).
std::vector<Wort> zusammenfuehren(const std::vector<std::vector<Wort>>& lesungen);
double ueberlappung(const Wort& a, const Wort& b);

// Program and language data.
std::optional<std::filesystem::path> tesseract_pfad();
std::optional<std::filesystem::path> einrichten();
void datenordner_melden(const std::filesystem::path& datenordner);
// Installed language codes: empty without a program, nothing when the program cannot say.
std::optional<std::set<std::string>> tesseract_sprachen();
// The folder passed as --tessdata-dir, or nothing for the program's own.
std::optional<std::filesystem::path> tessdata_ordner();

// What a reading worker would learn from Tesseract for this data folder
// (program, its own language folder, the folder passed on, the installed
// languages), asked once per program and data folder instead of twice in
// every worker. Leaves this process's own set-up as it is.
util::Json tesseract_befund(const std::filesystem::path& datenordner);
// Takes over a finding made for this data folder and the program this
// process would run; false, with nothing changed, for any other finding.
bool tesseract_befund_uebernehmen(const util::Json& befund,
                                  const std::filesystem::path& datenordner);

}  // namespace fendrel::ocr

namespace fendrel::ocr {
// Tests: use this program instead of the one on the search path (nothing: none at all).
void tesseract_programm_vorgeben(std::optional<std::filesystem::path> programm);
// Tests: back to the program on the search path.
void tesseract_programm_zuruecksetzen();
}  // namespace fendrel::ocr
