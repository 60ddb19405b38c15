/*
 * Checks the Unicode text helpers and the quoting helpers, mostly by tables of input and exact
 * result. The text helpers count in code points and treat each ill-formed piece of UTF-8 as one
 * U+FFFD instead of failing. Shell quoting is proved by a real shell that prints the word back;
 * the other quoting styles are compared with the expected text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "fendrel/util/text.hpp"
#include "fendrel/util/zitat.hpp"

using namespace fendrel::util;

namespace {

// One input with its three mappings. A result can differ in length from its input, as "Straße"
// becomes "STRASSE", so offsets into one do not carry over to the other.
struct CaseRow {
  const char* in;
  const char* casefolded;
  const char* lowered;
  const char* uppered;
};

// Expected values of full case folding, lower and upper case mapping.
const CaseRow kCaseRows[] = {
    {"Straße", "strasse", "straße", "STRASSE"},
    {"İstanbul", "i\xCC\x87stanbul", "i\xCC\x87stanbul", "İSTANBUL"},  // no Turkish rules
    {"ΟΔΟΣ", "οδοσ", "οδος", "ΟΔΟΣ"},                                   // final sigma in lower only
    {"ǅ", "ǆ", "ǆ", "Ǆ"},
    {"ﬁ", "fi", "ﬁ", "FI"},
    {"ẞ", "ss", "ß", "ẞ"},
    {"MÜLLER GmbH", "müller gmbh", "müller gmbh", "MÜLLER GMBH"},
    {"ASCII only 123", "ascii only 123", "ascii only 123", "ASCII ONLY 123"},
    {"", "", "", ""},
};

}  // namespace

TEST(Text, FullCaseMappings) {
  for (const auto& r : kCaseRows) {
    SCOPED_TRACE(r.in);
    // Folding is for comparing, not for display: it turns ß into ss and the ﬁ ligature into fi,
    // both of which lower leaves alone.
    EXPECT_EQ(casefold(r.in), r.casefolded);
    EXPECT_EQ(lower(r.in), r.lowered);
    EXPECT_EQ(upper(r.in), r.uppered);
  }
}

TEST(Text, NormalizationAndFolding) {
  const std::string e_decomposed = "e\xCC\x81";
  EXPECT_EQ(nfc(e_decomposed), "é");
  EXPECT_EQ(nfkd("é"), e_decomposed);
  EXPECT_EQ(nfkc("ﬁ ① Ｈ²"), "fi 1 H2");
  EXPECT_EQ(strip_accents("Müller Café Ångström"), "Muller Cafe Angstrom");
  EXPECT_EQ(strip_accents("ﬁ"), "fi");  // compatibility forms are decomposed too
  // Umlauts become two letters here, ü to ue, where strip_accents leaves a bare u; the result is
  // in lower case as well.
  EXPECT_EQ(fold_umlauts("Größe MÜLLER Straße"), "groesse mueller strasse");
  EXPECT_EQ(fold_umlauts("Mu\xCC\x88ller"), "mueller");  // decomposed umlaut
}

TEST(Text, StripAndSplitUseUnicodeWhitespace) {
  EXPECT_EQ(strip("\u2003 a b\u3000\x1c"), "a b");
  EXPECT_EQ(strip("\t\n"), "");
  EXPECT_EQ(strip("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  // A run of white space counts as one separator, and white space at either end gives no empty
  // piece.
  EXPECT_EQ(split_whitespace("\u00a0a\u2028b\u0085c  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(Text, StripCharsTrimsOnlyTheGivenBytes) {
  EXPECT_EQ(strip_chars("--a-b--", "-"), "a-b");
  // The second argument is a set of bytes, not a prefix or suffix: blanks and quotes go in
  // whatever order they stand.
  EXPECT_EQ(strip_chars(" \"x\" ", " \""), "x");
  EXPECT_EQ(strip_chars("---", "-"), "");
  EXPECT_EQ(strip_chars("\u00a0a\u00a0", " "), "\u00a0a\u00a0");  // no white-space rule of its own
}

TEST(Text, IsSpaceOverAllCodePoints) {
  // [c for c in range(0x110000) if chr(c).isspace()]
  const std::set<char32_t> expected = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                     0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                     0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                     0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
  // The loop covers surrogates as well, which must simply give false. ASSERT stops at the first
  // mismatch, where EXPECT could report over a million.
  for (char32_t c = 0; c < 0x110000; ++c) ASSERT_EQ(is_space(c), expected.count(c) == 1) << std::hex << static_cast<unsigned>(c);
}

TEST(Text, CharacterClasses) {
  // The classes overlap: each decimal here is also a digit, and alnum takes in numerals such as ½
  // that are neither digit nor letter. value is -1 for everything but decimals, so superscript 2
  // is a digit without a value.
  struct Row {
    char32_t c;
    bool decimal, digit, alpha, alnum;
    int value;
  };
  const Row rows[] = {
      {U'5', true, true, false, true, 5},        {U'\u0663', true, true, false, true, 3},   // Arabic-Indic 3
      {U'\u06F7', true, true, false, true, 7},   {U'\uFF19', true, true, false, true, 9},   // fullwidth 9
      {U'\u0BE7', true, true, false, true, 1},   {U'\u00B2', false, true, false, true, -1},  // superscript 2
      {U'\u2460', false, true, false, true, -1}, {U'\u00BD', false, false, false, true, -1},  // ½
      {U'\u216B', false, false, false, true, -1}, {U'\u3007', false, false, false, true, -1},
      {U'a', false, false, true, true, -1},      {U'ß', false, false, true, true, -1},
      {U'\u01C5', false, false, true, true, -1}, {U'\u02B0', false, false, true, true, -1},  // Lt, Lm
      {U'\u4E2D', false, false, true, true, -1}, {U'_', false, false, false, false, -1},
      {U' ', false, false, false, false, -1},    {U'\u0301', false, false, false, false, -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<unsigned>(r.c));
    EXPECT_EQ(is_decimal(r.c), r.decimal);
    EXPECT_EQ(is_digit(r.c), r.digit);
    EXPECT_EQ(is_alpha(r.c), r.alpha);
    EXPECT_EQ(is_alnum(r.c), r.alnum);
    EXPECT_EQ(digit_value(r.c), r.value);
  }
}

TEST(Text, CodePointLengthsAndSlices) {
  const std::string s = "Müller€😀x";
  // Nine code points in 15 bytes: ü takes two, € three and the emoji four.
  EXPECT_EQ(codepoint_length(s), 9u);
  EXPECT_EQ(codepoint_length(""), 0u);
  struct Row {
    size_t start, count;
    const char* want;
  };
  // A start at or past the end gives an empty string, where std::string::substr would throw for
  // 50; a count that is too large stops at the end.
  const Row rows[] = {
      {0, 2, "Mü"}, {1, 1, "ü"}, {6, 2, "€😀"}, {7, std::string::npos, "😀x"}, {8, 100, "x"}, {9, 1, ""}, {50, 3, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(substr_cp(s, r.start, r.count), r.want) << r.start << "," << r.count;
  EXPECT_EQ(truncate_cp(s, 7), "Müller€");
  EXPECT_EQ(truncate_cp(s, 0), "");
  EXPECT_EQ(truncate_cp("ab", 10), "ab");
}

TEST(Text, InvalidUtf8IsReplacedPerSubpart) {
  // One U+FFFD per maximal ill-formed subpart.
  const std::string bad = "a\xff\xe0\x80" "b\xed\xa0\x80\xf0\x9f\x98";
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_FALSE(is_valid_utf8(bad));
  // ff, e0 and 80 are replaced singly, since 80 may not follow e0. The surrogate ed a0 80 also
  // gives three, but f0 9f 98 is the valid beginning of a character and gives one: seven
  // replacements, which with a and b make the nine code points below.
  EXPECT_EQ(sanitize_utf8(bad), "a" + fffd + fffd + fffd + "b" + fffd + fffd + fffd + fffd);
  EXPECT_EQ(codepoint_length(bad), 9u);
  EXPECT_EQ(to_u32(bad).size(), 9u);
  // U+FFFD itself and U+10FFFF, the last code point, are valid and must pass unchanged.
  for (const char* ok : {"", "plain", "Grüße 😀", "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
    EXPECT_EQ(sanitize_utf8(ok), ok);
  }
  // In turn: an overlong NUL, a surrogate, a value above U+10FFFF, a cut-off sequence, a lone
  // continuation byte, and a byte that can start nothing.
  for (const char* no : {"\xC0\x80", "\xED\xBF\xBF", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xF5"})
    EXPECT_FALSE(is_valid_utf8(no)) << no;
  // Round trip and lone surrogates in UTF-32 input.
  EXPECT_EQ(from_u32(to_u32("Grüße 😀")), "Grüße 😀");
  EXPECT_EQ(from_u32(std::u32string{U'a', char32_t(0xD800), char32_t(0x110000)}), "a" + fffd + fffd);
  // Helpers accept invalid input without failing.
  EXPECT_EQ(casefold("X\xff"), "x" + fffd);
  // The literal is split because \xffab would be read as a single hex escape.
  EXPECT_EQ(substr_cp("\xff" "ab", 1, 1), "a");
  EXPECT_EQ(strip(" \xff "), fffd);
}

// A quoted word read back by a real POSIX shell is the word itself, whatever
// quotes, expansions or line breaks it holds.
TEST(Zitat, ShellWordsComeBackUnchanged) {
  for (const std::string wort : {"", "einfach", "mit  Leerzeichen", "O'Brien", "''", "'$HOME' `id` \"x\" \\n *;",
                                 "Müller\nzweite Zeile"}) {
    SCOPED_TRACE(wort);
    // The word is an argument of printf, not its format, so a % or a backslash in it is printed as
    // it is. %s adds no line break that would spoil the comparison.
    FILE* p = ::popen(("printf %s " + sh_zitat(wort)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string aus;
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) aus.append(buf, n);
    // An unclosed quote makes the shell fail with a syntax error, which shows here as a status
    // other than 0.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(aus, wort);
  }
}

TEST(Zitat, BatchPowerShellAndCsvWords) {
  struct Fall {
    // A plain function pointer lets one table hold all the quoting functions. csv_feld takes a
    // separator too, and a default argument is not part of a function's type, so it is wrapped in
    // lambdas without captures, which convert to this pointer.
    std::string (*zitat)(std::string_view);
    const char* wort;
    const char* zitiert;
  };
  const Fall faelle[] = {
      {cmd_zitat, R"(C:\Daten\fendrel)", R"("C:\Daten\fendrel")"},
      {cmd_zitat, "100% %PATH%", R"("100%% %%PATH%%")"},  // no variable expands
      {cmd_zitat, "", R"("")"},
      {ps_zitat, R"(C:\Belege\O'Brien)", R"('C:\Belege\O''Brien')"},
      {ps_zitat, "$env:HOME", "'$env:HOME'"},  // single quotes expand nothing
      {ps_zitat, "''", "''''''"},  // each quote doubled inside the two around
      {[](std::string_view w) { return csv_feld(w); }, "Müller GmbH", "Müller GmbH"},
      {[](std::string_view w) { return csv_feld(w); }, "a;b", R"("a;b")"},
      {[](std::string_view w) { return csv_feld(w); }, R"(Zoll "Nord")", R"("Zoll ""Nord""")"},
      {[](std::string_view w) { return csv_feld(w); }, "zwei\r\nZeilen", "\"zwei\r\nZeilen\""},
      {[](std::string_view w) { return csv_feld(w); }, "a,b", "a,b"},  // not the separator here
      {[](std::string_view w) { return csv_feld(w, ','); }, "a,b", R"("a,b")"},
      {[](std::string_view w) { return csv_feld(w, ','); }, "a;b", "a;b"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.wort);
    // A CSV field is quoted only if it holds the separator, a quote or a line break: "a;b" gains
    // quotes with the default separator and stays bare when the separator is a comma.
    EXPECT_EQ(f.zitat(f.wort), f.zitiert);
  }
}
