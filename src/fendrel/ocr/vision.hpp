#pragma once
// Apple's Vision text recognition. The framework exists only on macOS; here
// the engine reports itself unavailable and the router reads with Tesseract.
// Rebuilding lines from Vision's boxes is plain code and works everywhere.
#include <filesystem>
#include <map>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/ocr/base.hpp"

namespace fendrel::ocr {

// Tesseract code -> Vision locale. Greek is not among them.
const std::map<std::string, std::string>& vision_sprachen();

struct Box {
  double x = 0, y = 0, breite = 0, hoehe = 0;  // fractions of the image, origin bottom-left
};
struct Beobachtung {
  std::string text;
  double konfidenz = 0;
  std::optional<Box> box;
};

class AppleVisionEngine : public OcrEngine {
 public:
  std::string name() const override { return "apple_vision"; }
  bool liest(const std::vector<std::string>& languages) const;
  bool available() override;
  OcrResult recognize_image(const std::filesystem::path& path,
                            const std::vector<std::string>& languages) override;
  OcrResult recognize_pil(const cv::Mat& bild, const std::vector<std::string>& languages);
};

// Result of one recognition from its observations (text lines and mean confidence).
OcrResult vision_ergebnis(const std::vector<Beobachtung>& beobachtungen);
std::string zeilen_aus_annotationen(const std::vector<Beobachtung>& beobachtungen,
                                    std::optional<double> toleranz = std::nullopt);

// Scene labels with their confidence from Vision's image classification;
// throws EngineUnavailable where Vision does not exist.
std::map<std::string, double> szenen_klassifizieren(const std::filesystem::path& path);

}  // namespace fendrel::ocr
