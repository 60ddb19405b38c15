// Compiles patterns of the project's dialect with PCRE2 and runs searches, scans, replacements and
// splits on them. A pattern is first rewritten to PCRE2's spelling, then compiled once into an
// immutable object that copies of a Regex and their matches share. Each public operation first
// passes its subject through prepare(), which guarantees valid UTF-8 and a start on a character
// boundary, and then reaches pcre2_match through exec(), directly or by way of scan(). The code
// unit width has to be defined before pcre2.h is included, because it selects the 8-bit names used
// here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "fendrel/util/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>

#include "fendrel/util/text.hpp"

namespace fendrel::util {
namespace {

// Owns the compiled pattern. Regex and Match hold it as shared_ptr<const void>, which still runs
// this destructor, so the header needs no PCRE2 types.
struct Compiled {
  pcre2_code* code = nullptr;
  uint32_t captures = 0;
  ~Compiled() { pcre2_code_free(code); }
};

// Casts the type-erased pointer back. It is null in a Regex that was moved from, and that case
// ends in an exception instead of a null dereference.
const Compiled& compiled(const std::shared_ptr<const void>& p) {
  if (!p) throw RegexError("regular expression used after it was moved from");
  return *static_cast<const Compiled*>(p.get());
}

std::string pcre_message(int code) {
  PCRE2_UCHAR buf[256];
  // A negative result means an unknown code or a buffer too small for the text; the bare number is
  // reported then.
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit_ascii(char c) { return c >= '0' && c <= '9'; }

// White space as util::is_space defines it; PCRE2's \s lacks U+001C..U+001F
// and adds U+180E.
constexpr std::string_view kSpaceClass =
    R"(\t-\r\x1c-\x20\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000})";

// Rewrites the few pieces of our pattern dialect that PCRE2 spells
// differently: \Z (absolute end, PCRE2's \z), \uXXXX and \UXXXXXXXX, the
// open lower bound {,n}, and \s / \S with util::is_space's set.
// Everything else is common syntax.
std::string translate_pattern(std::string_view p, bool verbose) {
  // One pass over the pattern, where in_class tells whether position i lies inside [...], since
  // several rewrites depend on it. Escapes are consumed as pairs: in \\s the two backslashes go
  // together and the s stays a letter, and an escaped ] does not close a class.
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      const size_t hex_len = e == 'u' ? 4 : e == 'U' ? 8 : 0;
      if (hex_len && i + 2 + hex_len <= p.size()) {
        bool ok = true;
        for (size_t k = 0; k < hex_len; ++k) ok = ok && is_hex(p[i + 2 + k]);
        if (ok) {
          out += "\\x{";
          out += p.substr(i + 2, hex_len);
          out += '}';
          // Stops on the last hex digit; the loop's own increment then steps past it.
          i += 1 + hex_len;
          continue;
        }
      }
      if (e == 'Z' && !in_class) {
        out += "\\z";
      } else if (e == 's') {
        // Inside a class the set is spliced in without brackets, as [\s,] already supplies them;
        // outside it needs its own pair.
        out += in_class ? std::string(kSpaceClass) : "[" + std::string(kSpaceClass) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(kSpaceClass) + "]";
      } else {
        out += c;
        out += e;
      }
      ++i;
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    // Copying comments verbatim keeps a [ or { in them from changing the state of this pass. It
    // leaves i just before the line feed, which the next round copies and PCRE2 needs to end the
    // comment.
    if (verbose && c == '#') {  // a comment runs to the end of the line, copied as it is
      const size_t nl = p.find('\n', i);
      const size_t stop = nl == std::string_view::npos ? p.size() : nl;
      out += p.substr(i, stop - i);
      i = stop - 1;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A leading '^' and a ']' right after the opening are literal parts of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      // Without this step the ] in []a] would clear in_class too early, and the rest of the class
      // would be treated as ordinary pattern text.
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      size_t j = i + 2;
      while (j < p.size() && is_digit_ascii(p[j])) ++j;
      // At least one digit and a closing brace are required: {,5} becomes {0,5}, while {,} and
      // {,x} stay as written.
      if (j > i + 2 && j < p.size() && p[j] == '}') {
        out += "{0";
        continue;  // the ',' and the rest follow as they are
      }
    }
    out += c;
  }
  return out;
}

// A subject PCRE2 may read without its own UTF check: the caller's bytes
// when they are valid UTF-8, else a sanitized copy (invalid sequences
// replaced by U+FFFD).
struct Subject {
  // Points into the caller's bytes, or into *owned when that is set.
  std::string_view view;
  // Null for a valid subject. Otherwise it is shared with each Match, whose views would dangle
  // once this Subject is gone.
  std::shared_ptr<const std::string> owned;
  // The requested start, expressed as an offset into view.
  size_t pos = 0;
};

Subject prepare(std::string_view s, size_t pos) {
  Subject out;
  // A start beyond the end counts as the end, where an empty match is still possible; substr below
  // would throw for it.
  pos = std::min(pos, s.size());
  // The loop moves a start inside a character to the next one: in "é" (C3 A9) position 1 becomes
  // 2. PCRE2 runs without its own check and relies on such a boundary.
  if (is_valid_utf8(s)) {
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    out.view = s;
    out.pos = pos;
    return out;
  }
  // The part before pos is sanitized by itself so that its new length gives the new start. With
  // one invalid byte before pos 1, the head becomes the three bytes of U+FFFD and the start
  // becomes 3.
  std::string head = sanitize_utf8(s.substr(0, pos));
  auto owned = std::make_shared<std::string>(head);
  *owned += sanitize_utf8(s.substr(pos));
  out.pos = head.size();
  // Taken only after the append, which may reallocate the text. Moving the shared_ptr afterwards
  // leaves the string where it is.
  out.view = *owned;
  out.owned = std::move(owned);
  return out;
}

// Sized from the pattern, so it has a start/end pair for group 0 and each capture group. Copying
// is deleted because two owners would free the same block.
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!md) throw std::bad_alloc();
  }
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

// ---- Match ----

bool Match::matched(int group) const { return start(group) != std::string::npos; }

// Group 0 takes one of the pairs and is not counted; a default-constructed Match without pairs
// gives -1.
int Match::group_count() const { return static_cast<int>(ovector_.size() / 2) - 1; }

// Throws for a number outside the pattern's groups, whereas a group that exists but took no part
// yields npos.
std::size_t Match::start(int i) const {
  if (i < 0 || static_cast<size_t>(i) * 2 + 1 >= ovector_.size()) throw RegexError("no such group");
  return ovector_[static_cast<size_t>(i) * 2];
}

std::size_t Match::end(int i) const {
  if (i < 0 || static_cast<size_t>(i) * 2 + 1 >= ovector_.size()) throw RegexError("no such group");
  return ovector_[static_cast<size_t>(i) * 2 + 1];
}

std::string_view Match::group(int i) const {
  const size_t b = start(i);
  if (b == std::string::npos) return {};
  return subject_.substr(b, end(i) - b);
}

std::string_view Match::group(std::string_view name) const {
  return group(group_index(name));
}

int Match::group_index(std::string_view name) const {
  // A default-constructed Match has no pattern to ask. Otherwise code_ keeps the pattern alive, so
  // names resolve even after the Regex is destroyed.
  if (!code_) throw RegexError("no such group");
  const std::string n(name);
  const int idx =
      pcre2_substring_number_from_name(compiled(code_).code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (idx < 0) throw RegexError("no such group: " + n);
  return idx;
}

// ---- Regex ----

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  // UTF makes PCRE2 read characters instead of bytes, and UCP bases \w, \d and \b on Unicode
  // properties.
  uint32_t opts = PCRE2_UTF | PCRE2_UCP;
  if (flags & re_icase) opts |= PCRE2_CASELESS;
  if (flags & re_multiline) opts |= PCRE2_MULTILINE;
  if (flags & re_dotall) opts |= PCRE2_DOTALL;
  if (flags & re_verbose) opts |= PCRE2_EXTENDED;
  const std::string translated = translate_pattern(pattern, (flags & re_verbose) != 0);

  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  if (!ctx) throw std::bad_alloc();
  // Only "\n" ends a line, for '.', '^' and '$' alike.
  pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int err = 0;
  PCRE2_SIZE err_off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), opts,
                                   &err, &err_off, ctx);
  pcre2_compile_context_free(ctx);
  if (!code)
    throw RegexError("invalid regular expression '" + pattern_ + "': " + pcre_message(err) + " at offset " +
                     std::to_string(err_off));
  // From here on the code object has an owner. JIT compilation still modifies it, so that is
  // finished before code_ publishes it for shared, read-only use.
  auto c = std::make_shared<Compiled>();
  c->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c->captures);
  // JIT where the platform has it; the interpreter serves otherwise.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = std::move(c);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
// Leaves the source with a null code_; matching with it throws until a new value is assigned.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// The single place that runs the matcher. The subject must be valid UTF-8 and pos a character
// boundary, as prepare() provides, because PCRE2_NO_UTF_CHECK makes anything else undefined
// behaviour.
std::optional<Match> Regex::exec(std::string_view subject, std::size_t pos, unsigned options,
                                 const std::shared_ptr<const std::string>& owned) const {
  const Compiled& c = compiled(code_);
  // Created per call because matching writes to it, while the compiled pattern is only read; this
  // lets threads share one Regex.
  MatchData data(c.code);
  const uint32_t opts = PCRE2_NO_UTF_CHECK | options;
  int rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos, opts,
                       data.md, nullptr);
  // The JIT code's stack is limited, so a deeply backtracking match is repeated with the
  // interpreter before it counts as failed.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(c.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), pos,
                     opts | PCRE2_NO_JIT, data.md, nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RegexError("regular expression '" + pattern_ + "' failed: " + pcre_message(rc));
  Match m;
  // For a valid subject this is a view of the caller's text, which must outlive the Match.
  m.subject_ = subject;
  m.owned_ = owned;
  m.code_ = code_;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
  const size_t pairs = c.captures + 1;
  m.ovector_.assign(pairs * 2, std::string::npos);
  // rc is one more than the highest group that was set. For (a)|(b) on "a" it is 2 of 3 pairs, so
  // group 2 keeps its npos; on "b" it is 3 and group 1 is PCRE2_UNSET, which becomes npos.
  const size_t set = rc == 0 ? pairs : std::min<size_t>(pairs, static_cast<size_t>(rc));
  for (size_t i = 0; i < set * 2; ++i) m.ovector_[i] = ov[i] == PCRE2_UNSET ? std::string::npos : ov[i];
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  Subject s = prepare(subject, pos);
  return exec(s.view, s.pos, 0, s.owned);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  Subject s = prepare(subject, pos);
  return exec(s.view, s.pos, PCRE2_ANCHORED, s.owned);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const {
  Subject s = prepare(subject, 0);
  // The end anchor takes part in backtracking: a|ab on "ab" drops the first alternative, which
  // ends at 1, and succeeds with the second.
  return exec(s.view, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, s.owned);
}

// Scanning: after an empty match the next match may start at
// the same place only if it is not empty; after a non-empty match, an empty
// match right at its end is allowed.
void Regex::scan(std::string_view subject, const std::shared_ptr<const std::string>& owned, std::size_t limit,
                 const std::function<void(const Match&)>& on_match) const {
  // The whole subject is passed each time with a moving pos, so lookbehind and \b still see the
  // text before it. For a* on "ab" the matches are 0-1, the empty one at 1, then the empty one at
  // 2, because PCRE2_NOTEMPTY_ATSTART rules out a second one at 1. The next try finds nothing and
  // ends the loop.
  size_t pos = 0, n = 0;
  bool must_advance = false;
  // Includes pos == size, where an empty match can still occur.
  while (pos <= subject.size() && (limit == 0 || n < limit)) {
    auto m = exec(subject, pos, must_advance ? PCRE2_NOTEMPTY_ATSTART : 0, owned);
    if (!m) break;
    on_match(*m);
    ++n;
    must_advance = m->end() == m->start();
    pos = m->end();
  }
}

std::vector<Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> out;
  Subject s = prepare(subject, 0);
  scan(s.view, s.owned, 0, [&](const Match& m) { out.push_back(m); });
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  const int g = compiled(code_).captures == 1 ? 1 : 0;
  Subject s = prepare(subject, 0);
  // Copies into strings, since a sanitized subject is released when this function returns.
  scan(s.view, s.owned, 0, [&](const Match& m) { out.emplace_back(m.group(g)); });
  return out;
}

std::vector<std::vector<std::string>> Regex::findall_groups(std::string_view subject) const {
  std::vector<std::vector<std::string>> out;
  const int n = static_cast<int>(compiled(code_).captures);
  Subject s = prepare(subject, 0);
  scan(s.view, s.owned, 0, [&](const Match& m) {
    auto& row = out.emplace_back();
    if (n == 0) row.emplace_back(m.group());
    for (int g = 1; g <= n; ++g) row.emplace_back(m.group(g));
  });
  return out;
}

namespace {

// A parsed replacement template: literal pieces and group references.
struct TemplatePart {
  std::string literal;
  int group = -1;  // >= 0: a group reference
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

// Replacement templates: \1..\99, \g<n>, \g<name>, octal escapes,
// \a \b \f \n \r \t \v \\; other escaped ASCII letters are errors, any
// other escaped character stays as written (backslash included).
std::string Regex::sub(std::string_view repl, std::string_view subject, std::size_t count) const {
  // The template is parsed completely before any matching, so a malformed one throws even if the
  // subject has no match.
  const Compiled& c = compiled(code_);
  std::vector<TemplatePart> parts;
  // Extends the last literal piece, and starts a new one only at the beginning or after a
  // reference.
  auto lit = [&](std::string_view t) {
    if (parts.empty() || parts.back().group >= 0) parts.emplace_back();
    parts.back().literal += t;
  };
  // Group 0, the whole match, is allowed. Checking the number here means m.group() below meets
  // only groups that exist.
  auto ref = [&](int g) {
    if (g < 0 || static_cast<uint32_t>(g) > c.captures) throw RegexError("invalid group reference " + std::to_string(g));
    parts.push_back({{}, g});
  };
  for (size_t i = 0; i < repl.size(); ++i) {
    if (repl[i] != '\\') {
      lit(repl.substr(i, 1));
      continue;
    }
    if (i + 1 >= repl.size()) throw RegexError("bad escape (end of pattern)");
    const char e = repl[++i];
    if (e == 'g') {
      const size_t close = repl.find('>', i);
      if (i + 1 >= repl.size() || repl[i + 1] != '<' || close == std::string_view::npos)
        throw RegexError("missing group name in replacement");
      const std::string name(repl.substr(i + 2, close - i - 2));
      if (name.empty()) throw RegexError("missing group name in replacement");
      if (std::all_of(name.begin(), name.end(), is_digit_ascii)) {
        // Longer numbers become -1, which ref() rejects, so std::stoi cannot overflow.
        ref(name.size() > 6 ? -1 : std::stoi(name));
      } else {
        const int idx = pcre2_substring_number_from_name(c.code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
        if (idx < 0) throw RegexError("unknown group name '" + name + "'");
        ref(idx);
      }
      i = close;
    } else if (e == '0') {
      // Takes up to two more octal digits: \012 gives 1 * 8 + 2 = 10, a line feed, and \08 gives a
      // zero character followed by "8".
      int v = 0, k = 0;
      while (k < 2 && i + 1 < repl.size() && is_octal(repl[i + 1])) v = v * 8 + (repl[++i] - '0'), ++k;
      std::string cp;
      cp = from_u32(std::u32string(1, static_cast<char32_t>(v)));
      lit(cp);
    } else if (is_digit_ascii(e)) {
      // Three octal digits form a character: \101 is 64 + 0 + 1 = 65, "A". Otherwise one or two
      // digits name a group, so \10 is group 10, and group 1 before a zero has to be written
      // \g<1>0.
      if (i + 2 < repl.size() && is_octal(e) && is_octal(repl[i + 1]) && is_octal(repl[i + 2])) {
        const int v = (e - '0') * 64 + (repl[i + 1] - '0') * 8 + (repl[i + 2] - '0');
        if (v > 0377) throw RegexError("octal escape value outside of range 0-0o377");
        lit(from_u32(std::u32string(1, static_cast<char32_t>(v))));
        i += 2;
      } else {
        int g = e - '0';
        if (i + 1 < repl.size() && is_digit_ascii(repl[i + 1])) g = g * 10 + (repl[++i] - '0');
        ref(g);
      }
    } else {
      switch (e) {
        case 'a': lit("\a"); break;
        case 'b': lit("\b"); break;
        case 'f': lit("\f"); break;
        case 'n': lit("\n"); break;
        case 'r': lit("\r"); break;
        case 't': lit("\t"); break;
        case 'v': lit("\v"); break;
        case '\\': lit("\\"); break;
        default:
          if (is_ascii_letter(e)) throw RegexError(std::string("bad escape \\") + e + " in replacement");
          // If e begins a multi-byte character, the main loop copies its remaining bytes next, so
          // the character stays whole.
          lit("\\");
          lit(repl.substr(i, 1));
      }
    }
  }
  return sub(
      [&](const Match& m) {
        std::string out;
        for (const auto& p : parts) {
          if (p.group >= 0)
            out += m.group(p.group);
          else
            out += p.literal;
        }
        return out;
      },
      subject, count);
}

std::string Regex::sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                       std::size_t count) const {
  std::string out;
  const Subject s = prepare(subject, 0);
  // End of the previous match in s.view. Match offsets refer to that view, so the text in between
  // must come from it and not from subject.
  size_t last = 0;
  scan(s.view, s.owned, count, [&](const Match& m) {
    out.append(s.view.substr(last, m.start() - last));
    out += repl(m);
    last = m.end();
  });
  out.append(s.view.substr(last));
  return out;
}

std::vector<std::string> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::string> out;
  const Subject s = prepare(subject, 0);
  size_t last = 0;
  scan(s.view, s.owned, maxsplit, [&](const Match& m) {
    out.emplace_back(s.view.substr(last, m.start() - last));
    // Captured separators appear between the pieces: (,) on "a,b" gives "a", ",", "b". Groups that
    // took no part add an empty string, so each match contributes the same number of entries.
    for (int g = 1; g <= m.group_count(); ++g) out.emplace_back(m.group(g));
    last = m.end();
  });
  // The rest is added even when empty, so the result has at least one element.
  out.emplace_back(s.view.substr(last));
  return out;
}

std::string regex_escape(std::string_view s) {
  // Blanks and # are included so that the result stays literal under re_verbose, and - and ^ so
  // that it does inside a class. None of these is a letter or digit, and PCRE2 takes a backslash
  // before such a character as a literal.
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace fendrel::util
