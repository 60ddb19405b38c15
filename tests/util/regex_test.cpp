/*
 * Runs Regex over fixed subjects and compares matches, pieces and replacements with exact results.
 * A table of one-line cases pins the pattern dialect; the tests after it cover what a table row
 * cannot hold: Match offsets, limits, bad templates, repaired UTF-8 and use from several threads.
 * Offsets are bytes of the subject, not characters, and a group that took no part reads as an
 * empty string throughout.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fendrel/util/regex.hpp"

using namespace fendrel::util;

namespace {

using Strings = std::vector<std::string>;

// One pattern applied to one subject; op picks the method and thereby how want is read. A sub row
// needs exactly one string in want, since only the first is compared.
struct DialectCase {
  const char* pattern;
  unsigned flags;
  const char* subject;
  enum Op { findall, split, sub } op;
  const char* repl;  // for sub
  Strings want;      // findall/split result, or {sub result}
};

// Each row pins the pattern dialect our patterns are written in; the rows
// were checked against the matcher that dialect comes from (a group that did
// not take part in a split gives an empty string here).
const DialectCase kDialect[] = {
    {R"(\bM\w+)", 0, "Herr Müller, Frau Möller", DialectCase::findall, "", {"Müller", "Möller"}},
    {R"(\w+)", 0, "Müller_1 straße", DialectCase::findall, "", {"Müller_1", "straße"}},
    {R"(\d+)", 0, "Betrag ٣٤٥ und 12", DialectCase::findall, "", {"٣٤٥", "12"}},
    {R"((?<=EUR )\d+)", 0, "EUR 12 USD 13 EUR 7", DialectCase::findall, "", {"12", "7"}},
    {R"((?<!-)\b\d+)", 0, "-5 6 -7 8", DialectCase::findall, "", {"6", "8"}},
    {R"((?P<w>\w)(?P=w))", 0, "Mississippi", DialectCase::findall, "", {"s", "s", "p"}},
    {R"((a)|b)", 0, "ab", DialectCase::findall, "", {"a", ""}},
    {R"(^\w+$)", 0, "eins\nzwei", DialectCase::findall, "", {}},
    {R"(^\w+$)", re_multiline, "eins\nzwei", DialectCase::findall, "", {"eins", "zwei"}},
    {R"(a.c)", 0, "a\nc", DialectCase::findall, "", {}},
    {R"(a.c)", re_dotall, "a\nc", DialectCase::findall, "", {"a\nc"}},
    {R"(a.c)", 0, "a\rc", DialectCase::findall, "", {"a\rc"}},  // only \n ends a line
    {R"(abc\Z)", 0, "abc\n", DialectCase::findall, "", {}},
    {R"(abc$)", 0, "abc\n", DialectCase::findall, "", {"abc"}},
    {R"(\u00fc{,2})", 0, "üüü", DialectCase::findall, "", {"üü", "ü", ""}},
    {R"(\U0001F600+)", 0, "a😀😀b", DialectCase::findall, "", {"😀😀"}},
    {R"(straße)", re_icase, "STRASSE Straße", DialectCase::findall, "", {"Straße"}},
    {R"(müller)", re_icase, "MÜLLER", DialectCase::findall, "", {"MÜLLER"}},
    {"\\d+  # amount [cents\n (?:,\\d\\d)?\\s*(\\S+)", re_verbose, "12,50 EUR", DialectCase::findall, "", {"EUR"}},
    {R"(x*)", 0, "abxd", DialectCase::sub, "-", {"-a-b--d-"}},
    {R"()", 0, "abc", DialectCase::sub, "-", {"-a-b-c-"}},
    {R"((?:x)?)", 0, "ab", DialectCase::sub, "-", {"-a-b-"}},
    {R"((\d+)\.(\d+))", 0, "1.5 und 22.75", DialectCase::sub, R"(\2,\1)", {"5,1 und 75,22"}},
    {R"((?P<d>\d{2})\.(?P<m>\d{2}))", 0, "31.12.2026", DialectCase::sub, R"(\g<m>/\g<d>)", {"12/31.2026"}},
    {R"((\w+))", 0, "ab", DialectCase::sub, R"([\g<1>\n\-\\])", {"[ab\n\\-\\]"}},
    {R"((a)(b)?)", 0, "a", DialectCase::sub, R"(<\2>)", {"<>"}},
    {R"(\b)", 0, "a b", DialectCase::split, "", {"", "a", " ", "b", ""}},
    {R"((,)\s*)", 0, "a, b,c", DialectCase::split, "", {"a", ",", "b", ",", "c"}},
    {R"(x*)", 0, "axbc", DialectCase::split, "", {"", "a", "", "b", "c", ""}},
    {R"(\s+)", 0, "a\u00a0b\u2003c", DialectCase::split, "", {"a", "b", "c"}},
    {R"((-)|(\+))", 0, "1-2+3", DialectCase::split, "", {"1", "-", "", "2", "", "+", "3"}},
    {R"(;)", 0, "", DialectCase::split, "", {""}},
    {R"(\s+)", 0, "a\x1f" "b\u180e" "c", DialectCase::split, "", {"a", "b\u180e" "c"}},
    {R"([\s,]+)", 0, "a,\x1c" "b , c", DialectCase::split, "", {"a", "b", "c"}},
    {R"(\S+)", 0, "a\x1d" "b\u3000c", DialectCase::findall, "", {"a", "b", "c"}},
};

}  // namespace

TEST(Regex, DialectCases) {
  for (const auto& c : kDialect) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.subject);
    const Regex re(c.pattern, c.flags);
    // As an example of the empty-match rules, x* replaced by "-" in "abxd" gives "-a-b--d-": an
    // empty match before a and before b, then the x itself, an empty one right behind it, and one
    // at the end.
    switch (c.op) {
      case DialectCase::findall: EXPECT_EQ(re.findall(c.subject), c.want); break;
      // Captured groups are put between the pieces, so (,)\s* splits "a, b,c" into a, comma, b,
      // comma, c.
      case DialectCase::split: EXPECT_EQ(re.split(c.subject), c.want); break;
      case DialectCase::sub: EXPECT_EQ(re.sub(c.repl, c.subject), c.want.at(0)); break;
    }
  }
}

TEST(Regex, MatchObjectsAndAnchoring) {
  const Regex re(R"((?P<int>\d+)(?:,(?P<frac>\d+))?)");
  auto m = re.search("Summe: 1234,56 €");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "1234,56");
  EXPECT_EQ(m->group("int"), "1234");
  EXPECT_EQ(m->group("frac"), "56");
  // "Summe: " takes seven bytes, and the four digits of group 1 end at 11.
  EXPECT_EQ(m->start(), 7u);
  EXPECT_EQ(m->end(1), 11u);
  // The whole match is not counted: groups 0 to 2 can be asked for, and 3 throws below.
  EXPECT_EQ(m->group_count(), 2);
  EXPECT_THROW(m->group("nope"), RegexError);
  EXPECT_THROW(m->group(3), RegexError);

  m = re.search("7 Stück");
  ASSERT_TRUE(m);
  // Group 2 took no part here. Its text is empty, just as for a group that matched nothing, so
  // only matched and start tell the two apart.
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->start(2), std::string::npos);
  EXPECT_EQ(m->group("frac"), "");

  const Regex b("b");
  // match must succeed exactly at the given position, while search would move on to the b.
  EXPECT_FALSE(b.match("ab"));
  EXPECT_TRUE(b.match("ab", 1));
  EXPECT_FALSE(Regex("^b").search("ab", 1));  // ^ is the real start, not pos
  EXPECT_TRUE(Regex("(?<=a)b").match("ab", 1));  // lookbehind sees text before pos
  EXPECT_EQ(Regex("").search("ab", 10)->start(), 2u);  // pos is clamped
  EXPECT_EQ(Regex(".").search("üb", 1)->group(), "b");  // pos inside a character moves on

  // The first alternative matches only "a"; fullmatch has to go back and try the second instead of
  // giving up.
  auto full = Regex("a|ab").fullmatch("ab");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->group(), "ab");
  EXPECT_FALSE(Regex("a").fullmatch("ab"));

  // an empty match may follow a non-empty one at its end: [(0, 2), (2, 2), (3, 3), (4, 5), (5, 5)]
  std::vector<std::pair<size_t, size_t>> spans;
  // Both spaces stop \w*, so an empty match stands before each: the one at 2 directly follows
  // "ab", the one at 3 lies between the spaces.
  for (const auto& it : Regex(R"(\w*)").finditer("ab  c")) spans.emplace_back(it.start(), it.end());
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{0, 2}, {2, 2}, {3, 3}, {4, 5}, {5, 5}}));
}

TEST(Regex, FindallGroupsGivesOneRowPerMatch) {
  // (a)(b)? over "ab a": rows (a, b) and (a, "")
  EXPECT_EQ(Regex("(a)(b)?").findall_groups("ab a"),
            (std::vector<Strings>{{"a", "b"}, {"a", ""}}));
  // findall returns whole matches when the pattern has two groups, but the group's text when it
  // has one, as the (a)|b row of the table shows. findall_groups avoids this difference.
  EXPECT_EQ(Regex("(a)(b)?").findall("ab a"), (Strings{"ab", "a"}));
  // Without groups the row holds the whole match, so a row is not empty.
  EXPECT_EQ(Regex(R"(\d)").findall_groups("1x2"), (std::vector<Strings>{{"1"}, {"2"}}));
}

TEST(Regex, SubCountsFunctionsAndBadTemplates) {
  EXPECT_EQ(Regex("a").sub("x", "aaaa", 2), "xxaa");
  // The limit counts cuts, not pieces: two cuts leave three pieces, the last one unsplit.
  EXPECT_EQ(Regex(",").split("a,b,c,d", 2), (Strings{"a", "b", "c,d"}));
  EXPECT_EQ(Regex(R"(\d+)").sub([](const Match& m) { return "<" + m.str() + ">"; }, "a1b22"), "a<1>b<22>");
  // Three octal digits are a character, not group 10 followed by a 1: 101 octal is 65, "A". The
  // NUL is appended as a char because a string literal would end at it.
  EXPECT_EQ(Regex("(a)").sub(R"(\101\0)", "a"), std::string("A") + '\0');  // octal escapes
  const Regex g("(a)");
  // In turn: a group number and a group name the pattern lacks, an unclosed \g<, an unknown letter
  // escape, and a lone backslash at the end.
  for (const char* bad : {R"(\2)", R"(\g<x>)", R"(\g<1)", R"(\q)", "\\"})
    EXPECT_THROW(g.sub(bad, "a"), RegexError) << bad;
}

TEST(Regex, ErrorsAndEscape) {
  EXPECT_THROW(Regex("(unclosed"), RegexError);
  EXPECT_THROW(Regex("\xff"), RegexError);  // pattern must be UTF-8
  EXPECT_EQ(regex_escape("a.b*c(1) ü-x"), R"(a\.b\*c\(1\)\ ü\-x)");
  const std::string odd = "1+1=2? [ja] {x} ^$|\\ ü";
  EXPECT_TRUE(Regex(regex_escape(odd)).fullmatch(odd));
}

TEST(Regex, InvalidUtf8SubjectIsMatchedSanitized) {
  const std::string bad = "M\xfcller 12 \xc3";  // Latin-1 ü, a cut-off sequence at the end
  const std::string fffd = "\xEF\xBF\xBD";
  const Regex word(R"(\w+)");
  // The replacement character is not a word character, so the broken byte separates "M" from
  // "ller".
  EXPECT_EQ(word.findall(bad), (Strings{"M", "ller", "12"}));
  auto m = Regex(R"(\d+)").search(bad);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "12");
  EXPECT_EQ(m->subject(), "M" + fffd + "ller 12 " + fffd);  // offsets refer to this copy
  // 1 byte for M, 3 for U+FFFD and 5 for "ller " make 9; in the bytes passed in, the digits start
  // at 7.
  EXPECT_EQ(m->start(), 9u);
  const Match copy = *m;  // the copy keeps the sanitized text alive
  m.reset();
  EXPECT_EQ(copy.group(), "12");
  EXPECT_EQ(Regex(" ").sub("_", bad), "M" + fffd + "ller_12_" + fffd);
  EXPECT_EQ(Regex(" ").split(bad).size(), 3u);
  EXPECT_FALSE(Regex("x").fullmatch("\xff"));
  // The broken byte grows from one byte to three, which puts the a at 3.
  EXPECT_EQ(Regex("a").search("\xff" "a", 1)->start(), 3u);
}

TEST(Regex, SharedAcrossThreads) {
  const Regex re(R"((\d+),(\d\d)\s*€)");
  const std::string text = "Posten 12,50 € und 7,05 € und 100,00 €";
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  // Each thread writes only its own element of ok, which has its full size before the first one
  // starts, so no lock is needed. t is captured by value because the loop goes on changing it.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const Regex copy = re;  // copies share the compiled code
      for (int i = 0; i < 500; ++i) {
        const Regex& r = i % 2 ? copy : re;
        if (r.findall(text) == Strings{"12,50 €", "7,05 €", "100,00 €"} && r.sub(R"(\1.\2)", text).find("7.05") != std::string::npos)
          ++ok[t];
      }
    });
  // All threads must have ended before ok is read and before re and text, which they hold by
  // reference, are destroyed.
  for (auto& th : threads) th.join();
  for (int n : ok) EXPECT_EQ(n, 500);
}
