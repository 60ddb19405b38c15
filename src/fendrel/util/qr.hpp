#pragma once
// QR codes as inline SVG, for addresses a phone should open.
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::util {

// The text as a QR code (error correction level M, byte mode) in an SVG of
// dark squares on a white ground with the four-module quiet zone the
// standard asks for; empty text when the text is empty or too long for a code.
std::string qr_svg(std::string_view text);

// The modules of the code for the text (level M, byte mode, UTF-8 bytes as
// given), row by row, true for dark, without quiet zone; empty when the text
// is empty or too long for a code.
std::vector<std::vector<bool>> qr_module(std::string_view text);

}  // namespace fendrel::util
