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

}  // namespace fendrel::util
