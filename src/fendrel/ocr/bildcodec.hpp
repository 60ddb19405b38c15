#pragma once
// Decoding and encoding of the image files the program reads and writes
// (JPEG, PNG, TIFF in; JPEG, PNG and PNM out), straight through libjpeg,
// libpng and libtiff. OpenCV's own codec library is not linked: it pulls in
// about 75 further shared libraries (GDAL, GDCM, …) that every start of the
// program would pay for.
//
// Pixels are 8 bits per channel in OpenCV's order: one channel (grey),
// three (BGR) or four (BGRA).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace fendrel::ocr::bildcodec {

// The image in the file, told by its first bytes (not by its name). An empty
// matrix when the file cannot be read or is no JPEG, PNG, TIFF or WebP. A TIFF
// gives its first page.
cv::Mat lesen(const std::filesystem::path& pfad);
cv::Mat dekodieren(std::string_view daten);

// Encoded files; an empty result when the matrix cannot be encoded (empty,
// or not 8 bits with 1, 3 or 4 channels). JPEG drops an alpha channel.
std::vector<std::uint8_t> jpeg(const cv::Mat& bild, int qualitaet = 95);
std::vector<std::uint8_t> png(const cv::Mat& bild);
// Binary PGM for grey, PPM for colour (alpha dropped).
std::vector<std::uint8_t> pnm(const cv::Mat& bild);

}  // namespace fendrel::ocr::bildcodec
