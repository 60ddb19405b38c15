#pragma once
// Unicode text helpers on ICU. Strings are UTF-8 std::string throughout;
// "length" and "characters" mean Unicode code points.
// Invalid UTF-8 never fails: every function reads each ill-formed sequence
// as U+FFFD (one U+FFFD per maximal ill-formed subpart), so
// results are always valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::util {

std::string nfc(std::string_view s);
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);
// Full Unicode case folding (CaseFolding.txt, C+F): "Straße" -> "strasse".
std::string casefold(std::string_view s);
// Full Unicode lower and upper case mappings, locale independent.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// NFKD, then combining marks dropped: "Müller" -> "Muller".
std::string strip_accents(std::string_view s);
// German folding for search: casefold + ä->ae, ö->oe, ü->ue, ß->ss.
std::string fold_umlauts(std::string_view s);

// Trim and split at Unicode white space (is_space below).
// "&", "<", ">", '"' and "'" as character references, for text placed in HTML.
std::string html_escape(std::string_view text);

std::string strip(std::string_view s);
std::vector<std::string> split_whitespace(std::string_view s);

// Trims the given bytes (ASCII characters) from both ends.
std::string strip_chars(std::string_view s, std::string_view chars);

size_t codepoint_length(std::string_view s);
// `count` code points from code point `start`; both clamped to the text.
std::string substr_cp(std::string_view s, size_t start, size_t count = std::string::npos);
// First `n` code points.
std::string truncate_cp(std::string_view s, size_t n);

std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string from_u32(std::u32string_view s);
bool is_valid_utf8(std::string_view s);
// Replaces each maximal ill-formed subpart by U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Appends one code point as UTF-8; surrogates and values above U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t c);

// Character classes of one code point.
bool is_decimal(char32_t c);  // general category Nd
bool is_digit(char32_t c);    // numeric type Decimal or Digit (Nd + superscripts etc.)
bool is_alpha(char32_t c);    // general category L*
bool is_alnum(char32_t c);
bool is_space(char32_t c);    // bidi class WS, B or S, or category Zs (pinned by Text.IsSpaceOverAllCodePoints)
// Numeric value of a decimal digit in any script (Arabic-Indic, fullwidth ...), or -1.
int digit_value(char32_t c);

}  // namespace fendrel::util
