/*
 * Converts UTF-8 to code points and back by hand and leaves normalization, case mapping and
 * character properties to ICU. decode_one reads one code point and append_utf8 writes one; the
 * conversions, the validity check and the slicing are loops over them. Normalization travels
 * through UTF-16 (to_u16, an ICU call, from_u16), while case mapping stays in UTF-8 and repairs
 * ill-formed input first. The state kept between calls is the normalizer pointers, each fetched on
 * first use.
 */
#include "fendrel/util/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>

namespace fendrel::util {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]. Invalid input yields U+FFFD and consumes
// the maximal subpart of an ill-formed sequence (at least one byte), which
// is the substitution rule of Unicode's "best practice" for U+FFFD.
char32_t decode_one(std::string_view s, size_t& i) {
  // The caller guarantees i < s.size(); i moves forward by at least one byte on every path, so
  // loops that test only i end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // `need` counts the continuation bytes and cp starts with the payload bits of the lead byte. E2
  // 82 AC starts with cp = 2, becomes 0x82 after the second byte and 0x20AC (€) after the third.
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
  // continuation bytes and F5 to FF they end in the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // A smaller second byte would encode a value below U+0800, which has a shorter form. The 0x90
    // limit after F0 does the same for values below U+10000, and 0x8F after F4 stops at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    // Text cut off inside a sequence gives a single U+FFFD for the whole tail: E2 82 at the end
    // consumes both bytes.
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    // The narrowed range applies to the second byte alone; later bytes accept all of 80 to BF.
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;  // the offending byte starts the next sequence
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}


// Needs no check for lone surrogates, since decode_one never returns one. Code points from U+10000
// become a pair: U+1F600 leaves 0xF600, whose upper bits give D83D and whose lower ten bits give
// DE00.
std::u16string to_u16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c = decode_one(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string from_u16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    // A surrogate without its partner fails this test and goes on alone to append_utf8, which
    // writes U+FFFD for it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

// Runs an ICU UTF-16 transformation with the usual preflight-and-retry.
template <typename Fn>
std::string icu_transform(std::string_view s, Fn&& fn) {
  const std::u16string src = to_u16(s);
  // The 16 spare units let slightly growing text fit on the first pass and keep the buffer
  // non-empty for empty input.
  std::u16string dst(src.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each pass, because ICU functions return at once when they are handed a failure
    // code.
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = fn(reinterpret_cast<UChar*>(dst.data()), static_cast<int32_t>(dst.size()),
                         reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second pass fits exactly. ICU then has no
      // room for a terminator, but reports that as a warning, which U_FAILURE does not count.
      dst.assign(static_cast<size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU: ") + u_errorName(err));
    dst.resize(static_cast<size_t>(n));
    return from_u16(dst);
  }
  throw std::runtime_error("ICU: output size changed between passes");
}

const UNormalizer2* normalizer(const char* name, UNormalization2Mode mode) {
  UErrorCode err = U_ZERO_ERROR;
  // The instance belongs to ICU and is shared, so it must not be closed.
  const UNormalizer2* n = unorm2_getInstance(nullptr, name, mode, &err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU normalizer: ") + u_errorName(err));
  return n;
}

std::string normalize(std::string_view s, const UNormalizer2* n) {
  return icu_transform(s, [n](UChar* d, int32_t cap, const UChar* src, int32_t len, UErrorCode* e) {
    return unorm2_normalize(n, src, len, d, cap, e);
  });
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The search resumes behind the inserted text, so a replacement is not itself searched again.
// `from` must not be empty: it would be found at every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
}

// ICU's UTF-8 case mappers (stateless, thread-safe). They copy ill-formed
// bytes through unchanged, so invalid input is sanitized first.
template <typename Fn>
std::string utf8_casemap(std::string_view s, Fn&& fn) {
  // Declared outside the branch because s may point into it until the mapping is done.
  std::string clean;
  if (!is_valid_utf8(s)) {
    clean = sanitize_utf8(s);
    s = clean;
  }
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  fn(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, err);
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU: ") + u_errorName(err));
  return out;
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  // Checked before the length is chosen, so a bad value takes the three bytes of U+FFFD and
  // nothing longer than four bytes is written.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Two-byte example: U+00E4 (ä) gives 0xC0 | 3 = C3 and 0x80 | 0x24 = A4.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string nfc(std::string_view s) {
  static const UNormalizer2* n = normalizer("nfc", UNORM2_COMPOSE);
  return normalize(s, n);
}

std::string nfkc(std::string_view s) {
  static const UNormalizer2* n = normalizer("nfkc", UNORM2_COMPOSE);
  return normalize(s, n);
}

std::string nfkd(std::string_view s) {
  // ICU keeps both compatibility forms under the name "nfkc"; the mode alone makes this one
  // decompose.
  static const UNormalizer2* n = normalizer("nfkc", UNORM2_DECOMPOSE);
  return normalize(s, n);
}

std::string casefold(std::string_view s) {
  // ASCII maps only A-Z, so it needs neither ICU nor a validity check. lower relies on this branch
  // too, since folding and lowercasing agree for ASCII.
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return utf8_casemap(s, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& e) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, in, out, nullptr, e);
  });
}

// The root locale ("") gives the language-independent full mappings that
// we want, with the final-sigma rule but without Turkish or Lithuanian rules.
std::string lower(std::string_view s) {
  if (is_ascii(s)) return casefold(s);
  return utf8_casemap(s, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& e) {
    icu::CaseMap::utf8ToLower("", 0, in, out, nullptr, e);
  });
}

std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return utf8_casemap(s, [](icu::StringPiece in, icu::ByteSink& out, UErrorCode& e) {
    icu::CaseMap::utf8ToUpper("", 0, in, out, nullptr, e);
  });
}

std::string strip_accents(std::string_view s) {
  std::string out;
  const std::string d = nfkd(s);
  out.reserve(d.size());
  for (size_t i = 0; i < d.size();) {
    const char32_t c = decode_one(d, i);
    // "é" arrives as e plus U+0301, whose combining class is 230, and only the e is kept. Marks of
    // class 0 stay.
    if (u_getCombiningClass(static_cast<UChar32>(c)) == 0) append_utf8(out, c);
  }
  return out;
}

std::string fold_umlauts(std::string_view s) {
  // Folding comes first so that the lower-case patterns below also cover Ä, Ö and Ü. It does not
  // compose or decompose, hence both spellings are replaced: "Müller" becomes "mueller" either
  // way.
  std::string out = casefold(s);  // ß is "ss" from here on
  // Decomposed umlauts (vowel + U+0308) first, then the composed ones.
  replace_all(out, "a\xCC\x88", "ae");
  replace_all(out, "o\xCC\x88", "oe");
  replace_all(out, "u\xCC\x88", "ue");
  replace_all(out, "\xC3\xA4", "ae");
  replace_all(out, "\xC3\xB6", "oe");
  replace_all(out, "\xC3\xBC", "ue");
  return out;
}

// Works on bytes, so `chars` must be ASCII; a multi-byte character in it would be taken as
// separate bytes and could cut a letter apart.
std::string strip_chars(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

std::string strip(std::string_view s) {
  const std::u32string u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return from_u32(std::u32string_view(u).substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  const std::u32string u = to_u32(s);
  size_t i = 0;
  while (i < u.size()) {
    while (i < u.size() && is_space(u[i])) ++i;
    const size_t b = i;
    while (i < u.size() && !is_space(u[i])) ++i;
    // White space at the end leaves i == b, and no empty word is added.
    if (i > b) out.push_back(from_u32(std::u32string_view(u).substr(b, i - b)));
  }
  return out;
}

size_t codepoint_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) decode_one(s, i);
  return n;
}

std::string substr_cp(std::string_view s, size_t start, size_t count) {
  // The result is cut from the bytes of s itself, so ill-formed input is repaired first. The
  // repaired text is valid, so the call nests only once.
  if (!is_valid_utf8(s)) return substr_cp(sanitize_utf8(s), start, count);
  size_t i = 0, cp = 0;
  while (i < s.size() && cp < start) {
    decode_one(s, i);
    ++cp;
  }
  const size_t b = i;
  // With "Größe", start 2 and count 2, b is 2 and i ends at 6: the four bytes of "öß". A start
  // past the end gives an empty text.
  for (size_t k = 0; i < s.size() && k < count; ++k) decode_one(s, i);
  return std::string(s.substr(b, i - b));
}

std::string truncate_cp(std::string_view s, size_t n) { return substr_cp(s, 0, n); }

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out += decode_one(s, i);
  return out;
}

std::string from_u32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t before = i;
    if (decode_one(s, i) == kReplacement) {
      // U+FFFD itself is valid (EF BF BD); anything else returning it is not.
      if (i - before != 3 || s.substr(before, 3) != "\xEF\xBF\xBD") return false;
    }
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) append_utf8(out, decode_one(s, i));
  return out;
}

bool is_decimal(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool is_digit(char32_t c) {
  // Wider than is_decimal: "²" is a digit here but has no category Nd.
  const auto t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_alpha(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

// A letter or any code point with a numeric type (decimal, digit or numeric).
bool is_alnum(char32_t c) {
  return is_alpha(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Bidirectional class WS, B or S, or category Zs.
bool is_space(char32_t c) {
  // The quick path must agree with the rule below for ASCII, including the separators 1C to 1F.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  const auto ch = static_cast<UChar32>(c);
  const UCharDirection d = u_charDirection(ch);
  // Both properties are needed: U+00A0 is found only by its category, U+0085 only by its direction
  // class.
  return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR ||
         u_charType(ch) == U_SPACE_SEPARATOR;
}

int digit_value(char32_t c) {
  // "²" stops here with -1, while a fullwidth 7 gives 7.
  if (!is_decimal(c)) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, because these five characters never occur inside a multi-byte
  // sequence. A single pass keeps the "&" of an inserted reference from being escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace fendrel::util
