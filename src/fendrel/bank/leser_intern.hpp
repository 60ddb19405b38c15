#pragma once
// Small text helpers shared by the statement readers of leser*.cpp and the
// CAMT/MT940 readers of formate.cpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/bank/leser.hpp"

namespace fendrel::bank::intern {

// Line boundaries: \n, \r, \r\n, \v, \f, \x1c-\x1e, U+0085,
// U+2028 and U+2029 end a line; no empty last line after a final break.
std::vector<std::string_view> zeilen(std::string_view text);

std::string kopf(std::string_view text, size_t zeichen);
inline bool enthaelt(std::string_view text, std::string_view teil) {
  return text.find(teil) != std::string_view::npos;
}
inline bool beginnt_mit(std::string_view text, std::string_view teil) {
  return text.substr(0, teil.size()) == teil;
}
// Whitespace runs to single spaces, ends trimmed.
std::string leerraum_zusammen(std::string_view s);
std::optional<std::string> nicht_leer(std::string s);
// A date that datum_de reads without a given year.
inline bool volles_datum(std::string_view s) { return datum_de(s).has_value(); }
std::string ohne_anfuehrung(std::string_view s);  // without surrounding '"'
bool hat_ziffer(std::string_view s);

}  // namespace fendrel::bank::intern

