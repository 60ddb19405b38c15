/*
 * Both functions encode a text with libqrencode and walk the square module grid it returns row by
 * row. One draws the dark modules into a single SVG path, shifted by the quiet zone; the other
 * returns the bare grid as booleans. No state is kept between calls.
 */
#include "fendrel/util/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace fendrel::util {

std::string qr_svg(std::string_view text) {
  if (text.empty()) return {};
  // The library reads up to a terminating zero byte, which a string_view need not have.
  const std::string eingabe(text);
  // Version 0 lets the library choose the size; the deleter frees the code on every return path.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(eingabe.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  constexpr int RAND = 4;
  const int n = code->width;
  // A code 21 modules wide gives 21 + 2 * 4 = 29 units per side.
  const int seite = n + 2 * RAND;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(seite) + " " +
                    std::to_string(seite) + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" "
                    "fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The lowest bit of each module says dark or light.
      if (code->data[y * n + x] & 1)
        svg += "M" + std::to_string(x + RAND) + " " + std::to_string(y + RAND) + "h1v1h-1z";
    }
  }
  svg += "\"/></svg>";
  return svg;
}

std::vector<std::vector<bool>> qr_module(std::string_view text) {
  if (text.empty()) return {};
  const std::string eingabe(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(eingabe.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) return {};
  const int n = code->width;
  std::vector<std::vector<bool>> m(static_cast<std::size_t>(n), std::vector<bool>(static_cast<std::size_t>(n)));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m[std::size_t(y)][std::size_t(x)] = code->data[y * n + x] & 1;
  return m;
}

}  // namespace fendrel::util
