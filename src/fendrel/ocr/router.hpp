#pragma once
// The single entry that turns a stored file into text: Office containers,
// standalone e-invoice XML, the PDF text layer page by page, and recognition
// of images and rendered pages (Vision where it runs, else Tesseract).
#include <array>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/ocr/base.hpp"

namespace fendrel::ocr {

inline constexpr double VISION_MIN_CONFIDENCE = 0.5;
inline constexpr double VISION_MIN_ZEICHEN_JE_MEGAPIXEL = 40;
inline constexpr double VISION_MIN_ZEICHEN_ABSOLUT = 20;
inline constexpr std::array<std::string_view, 6> IMAGE_EXTENSIONS = {".jpg", ".jpeg", ".png",
                                                                     ".tif", ".tiff", ".heic"};

// The `[ocr]` settings the reading needs.
struct LeseEinstellungen {
  std::string languages;  // saved list joined by "+"
  int dpi = 300;
  int min_text_layer_chars = 32;
  int timeout_seconds = 120;
};
LeseEinstellungen lese_einstellungen(const config::Settings& settings);

// The engines behind the page and image decisions; exchangeable so that the
// decisions can be exercised without a Mac.
class Leser {
 public:
  virtual ~Leser() = default;
  virtual bool vision_verfuegbar() = 0;
  virtual bool vision_liest(const std::vector<std::string>& languages) = 0;
  virtual OcrResult vision_bild(const cv::Mat& bild, const std::vector<std::string>& languages) = 0;
  virtual OcrResult vision_datei(const std::filesystem::path& path,
                                 const std::vector<std::string>& languages) = 0;
  virtual bool tesseract_verfuegbar() = 0;
  virtual OcrResult tesseract_bild(const cv::Mat& bild, const std::vector<std::string>& languages,
                                   int timeout) = 0;
  virtual OcrResult tesseract_datei(const std::filesystem::path& path,
                                    const std::vector<std::string>& languages, int timeout) = 0;
  // Language list for Tesseract's first reading.
  virtual std::vector<std::string> sprachen(const std::vector<std::string>& gespeichert) = 0;
};
// Apple Vision (unavailable off macOS) and the Tesseract program.
std::unique_ptr<Leser> standard_leser();

// Raises NichtLesbar, OfficeError, or the engines' failures.
OcrResult extract_text(const std::filesystem::path& path, const config::Settings& settings);
OcrResult extract_text(const std::filesystem::path& path, const LeseEinstellungen& einstellungen);
OcrResult extract_text(const std::filesystem::path& path, const LeseEinstellungen& einstellungen,
                       Leser& leser);

// Extension named by up to 12 leading bytes, or nothing.
std::optional<std::string> art_aus_bytes(std::string_view bytes);
std::optional<std::string> art_aus_inhalt(const std::filesystem::path& path);

// One rendered page or image read under the Vision/Tesseract rules; the
// engine's result with `engine` set to the one that read it.
OcrResult seite_lesen(const cv::Mat& bild, const std::vector<std::string>& languages,
                      bool mit_vision, int timeout_seconds, Leser& leser);

}  // namespace fendrel::ocr
