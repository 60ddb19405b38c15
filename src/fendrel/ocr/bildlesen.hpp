#pragma once
// The one way the program opens an image for recognition: the image
// library's own decoders, HEIC through libheif.
#include <filesystem>
#include <opencv2/core.hpp>
#include <optional>
#include <utility>

namespace fendrel::ocr {

// Guard against decompression bombs: a warning above this many pixels,
// refusal above twice as many.
inline constexpr long long BILD_PIXELGRENZE = 400'000'000LL;

struct Bild {
  cv::Mat pixel;         // 8-bit, 1, 3 (BGR) or 4 (BGRA) channels, not yet turned upright
  int orientierung = 1;  // EXIF orientation (1 = upright)
};

bool ist_heic(const std::filesystem::path& path);
// Throws NichtLesbar for HEIC failures and OcrError for other unreadable images.
Bild oeffnen(const std::filesystem::path& path);
// Width and height from the file's header, without decoding (PNG, JPEG, TIFF, HEIC).
std::optional<std::pair<int, int>> bildgroesse(const std::filesystem::path& path);
// Turns the pixels upright by the EXIF orientation.
cv::Mat aufrichten(const cv::Mat& pixel, int orientierung);

}  // namespace fendrel::ocr
