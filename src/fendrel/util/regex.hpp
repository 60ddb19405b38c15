#pragma once
// Regular expressions on PCRE2 with Unicode-aware classes:
// UTF + UCP, so \w, \d, \b and \s cover every script; (?P<name>...) groups.
// Offsets are byte offsets into the UTF-8 subject.
//
// Our pattern dialect adds spellings PCRE2 lacks: \Z (end of subject),
// \uXXXX, \UXXXXXXXX and {,n}; \s and \S mean util::is_space. The patterns
// were written for this dialect on purpose; Regex.DialectCases pins it. Differences that remain: \S inside [...] keeps PCRE2's set
// (which differs at U+001C..U+001F and U+180E), and inline (?a)/(?u)/(?L)
// flags are not understood.
//
// Subjects that are not valid UTF-8 are matched as their sanitized form
// (each maximal ill-formed subpart replaced by U+FFFD):
// offsets and groups then refer to that sanitized copy, which the Match
// keeps alive (Match::subject()), and sub()/split() return sanitized text.
// Valid subjects are matched in place.
//
// One Regex may be used from many threads at once.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::util {

class RegexError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

enum RegexFlags : unsigned {
  re_none = 0,
  re_icase = 1u << 0,      // case-insensitive by simple case folding
  re_multiline = 1u << 1,  // ^ and $ also at line ends
  re_dotall = 1u << 2,     // . also matches "\n"
  re_verbose = 1u << 3,    // blanks and # comments in the pattern ignored (PCRE2_EXTENDED)
};

class Match {
 public:
  bool matched(int group = 0) const;
  std::string_view group(int i = 0) const;  // empty view when the group did not take part
  std::string_view group(std::string_view name) const;
  std::string str(int i = 0) const { return std::string(group(i)); }
  std::size_t start(int i = 0) const;  // npos when the group did not take part
  std::size_t end(int i = 0) const;
  int group_count() const;  // number of capture groups (without group 0)
  // The text the offsets refer to: the subject, or its sanitized copy.
  std::string_view subject() const { return subject_; }
  // Throws RegexError for a name the pattern does not define.
  int group_index(std::string_view name) const;

 private:
  friend class Regex;
  std::string_view subject_;
  std::shared_ptr<const std::string> owned_;  // sanitized copy of an invalid subject
  std::vector<std::size_t> ovector_;  // pairs of start/end
  std::shared_ptr<const void> code_;  // for name lookup
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, unsigned flags = re_none);  // throws RegexError
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;  // first match at or after pos
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;   // anchored at pos
  std::optional<Match> fullmatch(std::string_view subject) const;
  std::vector<Match> finditer(std::string_view subject) const;
  // All matches: group 1 when there is exactly one group, else group 0.
  std::vector<std::string> findall(std::string_view subject) const;
  // All matches with several groups: one row of groups 1..n per match;
  // a pattern without groups gives rows of the whole match.
  // Groups that did not take part are empty.
  std::vector<std::vector<std::string>> findall_groups(std::string_view subject) const;
  // Group accessors of Match throw RegexError for unknown groups.
  // Match-limit and other matcher failures throw RegexError.
  // Replaces matches by a template ("\\1", "\\g<name>") or a function; count 0 = all.
  std::string sub(std::string_view repl, std::string_view subject, std::size_t count = 0) const;
  std::string sub(const std::function<std::string(const Match&)>& repl, std::string_view subject,
                  std::size_t count = 0) const;
  std::vector<std::string> split(std::string_view subject, std::size_t maxsplit = 0) const;
  const std::string& pattern() const { return pattern_; }
  unsigned flags() const { return flags_; }

 private:
  std::optional<Match> exec(std::string_view subject, std::size_t pos, unsigned options,
                            const std::shared_ptr<const std::string>& owned) const;
  void scan(std::string_view subject, const std::shared_ptr<const std::string>& owned, std::size_t limit,
            const std::function<void(const Match&)>& on_match) const;

  std::string pattern_;
  unsigned flags_ = 0;
  std::shared_ptr<const void> code_;  // pcre2_code_8, shared between copies
};

// re.escape
std::string regex_escape(std::string_view s);

}  // namespace fendrel::util
