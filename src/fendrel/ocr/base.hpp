#pragma once
// The result of reading one document and the interface of a recognition engine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::ocr {

struct OcrResult {
  std::string text;
  std::string engine;  // "text-layer", "tesseract", "apple_vision", "mixed"
  std::optional<double> confidence;
  int page_count = 1;
  std::vector<int> page_offsets;  // code-point offset of each page; empty for one part
};

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  virtual std::string name() const = 0;
  virtual bool available() = 0;
  virtual OcrResult recognize_image(const std::filesystem::path& path,
                                    const std::vector<std::string>& languages) = 0;
};

}  // namespace fendrel::ocr
