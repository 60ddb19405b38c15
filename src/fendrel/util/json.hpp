#pragma once
// JSON text exactly as Python's json.dumps writes it. Hashes, UUIDv5
// identities and signatures are computed over such text, so every byte counts.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fendrel::util {

using Json = nlohmann::ordered_json;  // keeps insertion order, like a Python dict

// Raised by dumps() for values Python's json cannot write the same way
// (NaN, infinity, invalid UTF-8, binary values).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonStyle {
  bool sort_keys = false;
  bool ensure_ascii = true;  // non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool compact = false;      // separators "," and ":" instead of ", " and ": "
  int indent = -1;           // >= 0: pretty-printed like json.dumps(indent=n)
};

// Python-compatible serialisation. Floats use the shortest round-trip form
// with Python's spelling ("100.0", "1e-05", "1e+16", "NaN" is refused).
std::string dumps(const Json& value, const JsonStyle& style = {});

// Python's repr() of a float: shortest round-trip digits, ".0" on whole
// numbers, exponent form below 1e-4 and from 1e16 on ("1e-05", "1e+16").
std::string python_float_repr(double value);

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
