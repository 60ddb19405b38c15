#pragma once
// The countries of invoice parties: ISO 3166-1 alpha-2 codes with their
// German and English common names, in the order the country choices offer
// them (Germany, Austria, Belgium and the other EU states first).
#include <array>
#include <string>
#include <string_view>

namespace fendrel::laender {

struct Land {
  std::string_view code;
  std::string_view deutsch;
  std::string_view englisch;
};

extern const std::array<Land, 73> LAENDER;

// The German name for "de", the English name for any other language; an
// unknown code comes back as it is.
std::string name(std::string_view code, std::string_view sprache = "de");

}  // namespace fendrel::laender
