#pragma once
// QR codes as inline SVG, for addresses a phone should open.
#include <string>
#include <string_view>

namespace fendrel::util {

// The text as a QR code (error correction level M, byte mode) in an SVG of
// dark squares on a white ground with the four-module quiet zone the
// standard asks for; empty text when the text is empty or too long for a code.
std::string qr_svg(std::string_view text);

}  // namespace fendrel::util
