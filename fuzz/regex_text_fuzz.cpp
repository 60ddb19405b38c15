// Random bytes through the Unicode helpers and a few fixed patterns of the
// kind the program uses on document text. Nothing may crash or read out of
// bounds, whatever the input's encoding; a few invariants are checked too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

using namespace fendrel::util;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const Regex& amount() {
  static const Regex re(R"((?P<int>\d{1,3}(?:[.\s]\d{3})*|\d+)(?:,(?P<frac>\d{2}))?\s*(?:€|EUR)?)");
  return re;
}
const Regex& word() {
  static const Regex re(R"(\b\w+\b)", re_icase);
  return re;
}
const Regex& empty_or_space() {
  static const Regex re(R"(\s*)");
  return re;
}
const Regex& lookaround() {
  static const Regex re(R"((?<=Rechnung)\s*(?:Nr\.?)?\s*(?P<nr>[\w/-]+)|^\s*$)", re_multiline | re_icase);
  return re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string clean = sanitize_utf8(in);
  check(is_valid_utf8(clean));
  check(codepoint_length(in) == codepoint_length(clean));
  check(to_u32(in).size() == codepoint_length(in));
  check(from_u32(to_u32(in)) == clean);
  check(is_valid_utf8(casefold(in)));
  check(is_valid_utf8(lower(in)) && is_valid_utf8(upper(in)));
  check(is_valid_utf8(nfc(in)) && is_valid_utf8(nfkc(in)) && is_valid_utf8(nfkd(in)));
  check(is_valid_utf8(strip_accents(in)) && is_valid_utf8(fold_umlauts(in)));
  check(codepoint_length(strip(in)) <= codepoint_length(in));
  for (const auto& part : split_whitespace(in)) check(!part.empty());
  const size_t n = codepoint_length(in);
  check(codepoint_length(truncate_cp(in, n / 2)) == n / 2);
  check(substr_cp(in, n / 3, 5) == substr_cp(clean, n / 3, 5));
  for (char32_t c : to_u32(in.substr(0, 64))) {
    (void)is_decimal(c), (void)is_digit(c), (void)is_alpha(c), (void)is_alnum(c), (void)is_space(c);
    check(digit_value(c) >= -1 && digit_value(c) <= 9);
  }

  for (const Regex* re : {&amount(), &word(), &empty_or_space(), &lookaround()}) {
    for (const auto& m : re->finditer(in)) {
      check(m.start() <= m.end() && m.end() <= m.subject().size());
      check(is_valid_utf8(m.group()));
    }
    (void)re->findall(in);
    check(is_valid_utf8(re->sub(R"(<\g<0>>)", in)));
    (void)re->split(in, 3);
    (void)re->search(in, size / 2);
    (void)re->match(in, size / 3);
    (void)re->fullmatch(in);
  }
  // The input as a pattern: either a clean RegexError or a usable regex.
  if (size < 256) {
    try {
      const Regex re(in);
      (void)re.findall("Rechnung Nr. 2026/17 über 1.234,56 € vom 31.12.2026");
    } catch (const RegexError&) {
    }
  }
  return 0;
}
