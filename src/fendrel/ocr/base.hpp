#pragma once
// The result of reading one document and the interface of a recognition engine.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/models.hpp"

namespace fendrel::ocr {

// text, engine ("text-layer", "tesseract", "apple_vision", "mixed"),
// confidence, page count and the code-point offset of each page.
using OcrResult = models::OcrResult;

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  virtual std::string name() const = 0;
  virtual bool available() = 0;
  virtual OcrResult recognize_image(const std::filesystem::path& path,
                                    const std::vector<std::string>& languages) = 0;
};

}  // namespace fendrel::ocr
