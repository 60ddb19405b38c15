/*
 * Writes JSON values as text, parses text back, and carries arbitrary bytes through JSON. Output
 * goes through a recursive Writer that appends to one string and throws JsonError for what has no
 * JSON form: malformed UTF-8, NaN, infinity or too deep nesting. The functions for answers build
 * on that exception: they try the strict form first and repeat with cleaned text when it fails.
 * Bytes that are not valid UTF-8 travel as hex digits inside a small object and are turned back by
 * the matching reader.
 */
#include "fendrel/util/json.hpp"
#include "fendrel/util/antworttext.hpp"
#include "fendrel/util/json_begrenzt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fendrel/util/text.hpp"

namespace fendrel::util {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xF];
  out += hex[(unit >> 8) & 0xF];
  out += hex[(unit >> 4) & 0xF];
  out += hex[unit & 0xF];
}

// Decodes one UTF-8 sequence at s[i]; advances i. Throws on malformed input
// (an ill-formed string has no faithful escaped form).
char32_t next_code_point(std::string_view s, size_t& i) {
  // The caller guarantees i < s.size(). On an exception i has not moved, as it is advanced only
  // once the whole sequence has been accepted.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // Smallest value that needs this many bytes. It exposes overlong forms: C0 AF decodes to 0x2F,
  // which is below 0x80 and is rejected.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    throw JsonError("invalid UTF-8 in JSON string");
  }
  // Has to come before the loop, which would otherwise read past the end of a sequence that was
  // cut off.
  if (i + size_t(len) > s.size()) throw JsonError("invalid UTF-8 in JSON string");
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(i + size_t(k));
    if ((b & 0xC0) != 0x80) throw JsonError("invalid UTF-8 in JSON string");
    // Each following byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw JsonError("invalid UTF-8 in JSON string");
  }
  i += size_t(len);
  return cp;
}

// Whether a byte stands for itself in a JSON string under either style:
// printable ASCII other than the quote and the backslash.
constexpr bool schlicht(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  // When a malformed sequence throws, out keeps the opening quote and everything written before
  // it. Callers that go on using out have to cut it back.
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // a run of bytes that stand for themselves goes in at once
    size_t lauf = i;
    while (lauf < s.size() && schlicht(static_cast<unsigned char>(s[lauf]))) ++lauf;
    if (lauf > i) {
      out.append(s, i, lauf - i);
      i = lauf;
      // The run may have reached the end, and next_code_point must not be called there.
      if (i == s.size()) break;
    }
    size_t start = i;
    char32_t cp = next_code_point(s, i);
    // Each continue goes on with the outer while loop, so only characters without a short escape
    // get past the switch.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    // JSON allows no raw control characters below 0x20, so this holds for both styles.
    if (cp < 0x20) {
      append_u_escape(out, unsigned(cp));
    } else if (ensure_ascii && cp >= 0x7F) {
      // ASCII mode escapes everything outside space..tilde, DEL included.
      if (cp >= 0x10000) {
        // Builds a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and whose
        // lower ten bits give DE00.
        char32_t v = cp - 0x10000;
        append_u_escape(out, unsigned(0xD800 | (v >> 10)));
        append_u_escape(out, unsigned(0xDC00 | (v & 0x3FF)));
      } else {
        append_u_escape(out, unsigned(cp));
      }
    } else {
      // Copies the original bytes, which next_code_point has just found well formed.
      out.append(s, start, i - start);
    }
  }
  out += '"';
}

constexpr int kMaxDepth = 1000;

// Holds the style by reference, so the JsonStyle must outlive the Writer.
struct Writer {
  const JsonStyle& style;
  std::string item_sep;
  std::string key_sep;
  std::string out;

  explicit Writer(const JsonStyle& st) : style(st) {
    key_sep = st.compact ? ":" : ": ";
    // With indentation a line break follows the comma, so a space there would end up at the end of
    // the line.
    item_sep = (st.compact || st.indent >= 0) ? "," : ", ";
  }

  void newline(int level) {
    out += '\n';
    out.append(size_t(style.indent) * size_t(level), ' ');
  }

  void write(const Json& v, int level) {
    // A depth limit keeps the stack safe on hostile input.
    if (level > kMaxDepth) throw JsonError("JSON nested too deeply");
    switch (v.type()) {
      case Json::value_t::null:
        out += "null";
        return;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out += std::to_string(v.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out += std::to_string(v.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        out += shortest_float_text(v.get<double>());
        return;
      case Json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), style.ensure_ascii);
        return;
      case Json::value_t::array:
        write_array(v, level);
        return;
      case Json::value_t::object:
        write_object(v, level);
        return;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    throw JsonError("value cannot be written as JSON");
  }

  void write_array(const Json& v, int level) {
    if (v.empty()) {
      // Empty containers stay on one line even with indentation.
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += item_sep;
      first = false;
      if (style.indent >= 0) newline(level + 1);
      write(item, level + 1);
    }
    // Back at the container's own level, so the closing bracket lines up with the line that opened
    // it.
    if (style.indent >= 0) newline(level);
    out += ']';
  }

  void write_object(const Json& v, int level) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    // Iterators are collected and sorted instead of the members, so no value is copied and v keeps
    // its order. Keys compare byte by byte, which puts "Z" before "a".
    std::vector<Json::const_iterator> items;
    items.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
    if (style.sort_keys) {
      std::stable_sort(items.begin(), items.end(),
                       [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    out += '{';
    bool first = true;
    for (const auto& it : items) {
      if (!first) out += item_sep;
      first = false;
      if (style.indent >= 0) newline(level + 1);
      write_string(out, it.key(), style.ensure_ascii);
      out += key_sep;
      write(it.value(), level + 1);
    }
    if (style.indent >= 0) newline(level);
    out += '}';
  }
};

}  // namespace

std::string shortest_float_text(double value) {
  if (std::isnan(value) || std::isinf(value)) {
    throw JsonError("NaN and infinity cannot be written as JSON");
  }
  // Zero is handled apart to keep its sign: -0.0 equals 0 but is written "-0.0".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  int exp10 = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // decpt: position of the decimal point relative to the digit string.
  int decpt = exp10 + 1;
  std::string out = negative ? "-" : "";
  // Plain notation covers decpt from -3 to 16. 1234.5 has digits "12345" and decpt 4, giving
  // "1234.5"; 0.00012 has "12" and -3, giving "0.00012"; 1e15 has "1" and 16 and is filled up with
  // 15 zeros and ".0". 1e16 has decpt 17 and stays "1e+16".
  if (decpt > -4 && decpt <= 16) {
    int nd = int(digits.size());
    if (decpt <= 0) {
      out += "0." + std::string(size_t(-decpt), '0') + digits;
    } else if (decpt >= nd) {
      out += digits + std::string(size_t(decpt - nd), '0') + ".0";
    } else {
      out += digits.substr(0, size_t(decpt)) + "." + digits.substr(size_t(decpt));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  int e = decpt - 1;
  char ebuf[16];
  // At least two exponent digits with a sign, as in "1e-05".
  std::snprintf(ebuf, sizeof ebuf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
  out += ebuf;
  return out;
}

void text_anhaengen(std::string& out, std::string_view s, bool ensure_ascii) { write_string(out, s, ensure_ascii); }

std::string dumps(const Json& value, const JsonStyle& style) {
  Writer w(style);
  w.write(value, 0);
  return std::move(w.out);
}

Json loads(std::string_view text) { return Json::parse(text); }

// The scan runs before the parser, so text that is too deep is refused before any value is built.
// With a limit of 2, "[[1]]" passes and "[[[1]]]" throws at the third bracket.
Json loads_begrenzt(std::string_view text, int hoechste_tiefe) {
  // Brackets inside strings do not nest; malformed text is left to the parser.
  int tiefe = 0;
  bool im_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (im_text) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') im_text = false;
      continue;
    }
    if (c == '"') {
      im_text = true;
    } else if (c == '[' || c == '{') {
      if (++tiefe > hoechste_tiefe) throw JsonError("JSON nested too deeply");
    } else if (c == ']' || c == '}') {
      --tiefe;
    }
  }
  return Json::parse(text);
}

// Valid UTF-8 becomes a plain string, anything else an object: the bytes FF 00 give
// {"bytes":"ff00"}. bytes_aus_json reverses both forms.
Json bytes_als_json(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static const char* hex = "0123456789abcdef";
  std::string h;
  h.reserve(bytes.size() * 2);
  // Unsigned on purpose: with a signed char, bytes from 0x80 up would give a negative index.
  for (unsigned char c : bytes) {
    h += hex[c >> 4];
    h += hex[c & 0xF];
  }
  return Json{{"bytes", h}};
}

std::string bytes_aus_json(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object() || !value.contains("bytes") || !value["bytes"].is_string())
    throw JsonError("neither text nor bytes");
  const auto& h = value["bytes"].get_ref<const std::string&>();
  // Checked first, because the loop below reads digits in pairs.
  if (h.size() % 2) throw JsonError("odd number of hex digits");
  auto ziffer = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw JsonError("not a hex digit");
  };
  std::string out;
  out.reserve(h.size() / 2);
  // "ff" gives 15 * 16 + 15 = 255. Upper-case digits are accepted too, though bytes_als_json
  // writes lower case.
  for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(ziffer(h[i]) * 16 + ziffer(h[i + 1]));
  return out;
}

// Returns a copy with cleaned strings and keys at every level; numbers, booleans and null pass
// unchanged.
Json lesbar(const Json& value) {
  if (value.is_string()) return sanitize_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(lesbar(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Two keys that become equal through cleaning end up as one member, and the later value
    // replaces the earlier.
    for (const auto& [k, v] : value.items()) out[sanitize_utf8(k)] = lesbar(v);
    return out;
  }
  return value;
}

std::string antworttext(const Json& value) {
  static constexpr JsonStyle stil{.ensure_ascii = false, .compact = true};
  try {
    return dumps(value, stil);
  } catch (const JsonError&) {
    // The cleaned copy is made only after a failure. An error that cleaning cannot cure, such as
    // NaN or nesting beyond kMaxDepth, is thrown again here and reaches the caller.
    return dumps(lesbar(value), stil);
  }
}

void antworttext_anhaengen(std::string& out, std::string_view s) {
  const auto vorher = out.size();
  try {
    text_anhaengen(out, s);
  } catch (const JsonError&) {
    // Removes the part written before the failure. For "ab" followed by the byte FF, the quote and
    // ab are already in out and would otherwise appear twice.
    out.resize(vorher);
    text_anhaengen(out, sanitize_utf8(s));
  }
}

}  // namespace fendrel::util
