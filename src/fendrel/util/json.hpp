#pragma once
// JSON text with fixed rules, byte for byte. Hashes, UUIDv5 identities and
// signatures are computed over such text, so every byte counts; stored hashes
// and peers' signatures depend on it (pinned by tests/util/json_test.cpp).
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fendrel/util/fehler.hpp"

namespace fendrel::util {

using Json = nlohmann::ordered_json;  // keeps insertion order

// Raised by dumps() for values without a text form under these rules
// (NaN, infinity, invalid UTF-8, binary values).
class JsonError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct JsonStyle {
  bool sort_keys = false;
  bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool compact = false;      // separators "," and ":" instead of ", " and ": "
  int indent = -1;           // >= 0: one member per line, indented n blanks a level, separator ","
};

// Separators ", " and ": " (compact: "," and ":"), keys in insertion or
// sorted order; in strings \" \\ \n \r \t \b \f, other controls as \u00XX,
// with ensure_ascii everything from DEL up as \uXXXX. Floats as shortest_float_text.
std::string dumps(const Json& value, const JsonStyle& style = {});

// One string as dumps writes it, quotes included, appended to `out` (for
// answers written as text piece by piece). Throws JsonError on invalid
// UTF-8; `out` may then hold part of the string.
void text_anhaengen(std::string& out, std::string_view s, bool ensure_ascii = false);

// A float as text: shortest round-trip digits, ".0" on whole numbers,
// exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16").
std::string shortest_float_text(double value);

// Parse JSON text; throws nlohmann::json::parse_error on bad input.
Json loads(std::string_view text);

// File names are bytes and need not be UTF-8. In JSON they travel as a string
// when they are valid UTF-8, otherwise as {"bytes": "<hex>"}, so that they come
// back unchanged. bytes_aus_json reads both forms and throws JsonError on others.
Json bytes_als_json(std::string_view bytes);
std::string bytes_aus_json(const Json& value);

// A copy for a person to read: every string (keys too) with invalid UTF-8
// sequences replaced by U+FFFD.
Json lesbar(const Json& value);

}  // namespace fendrel::util
