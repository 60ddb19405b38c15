/*
 * Fixes the exact text the JSON writer produces and what the readers accept. Most tests compare
 * dumps with a literal, byte for byte, across the style switches for sorting, escaping,
 * compactness and indentation. The others cover the string writer that must agree with dumps, the
 * reader with a nesting limit, and file names that are not valid UTF-8. Refusals by these helpers
 * are JsonError, while malformed text stays the parser's own error.
 */
#include "fendrel/util/json.hpp"
#include "fendrel/util/json_begrenzt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace fendrel::util {
namespace {

// The text is the shortest that reads back as the same double, so 0.1 + 0.2 needs all 17 digits.
// Plain notation covers 0.0001 up to below 1e16; outside that an exponent of at least two digits
// is written. Whole numbers keep ".0", so they are read back as floats and not integers.
TEST(JsonDumps, FloatsInShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {100.0, "100.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.0001, "0.0001"},
      {1234567890123456.0, "1234567890123456.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1.0 / 3, "0.3333333333333333"},
      {2.5e-7, "2.5e-07"},
      {-1e22, "-1e+22"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {19.9, "19.9"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(dumps(Json(value)), expected);
    EXPECT_EQ(shortest_float_text(value), expected);
  }
  // JSON has no spelling for NaN or infinity.
  EXPECT_THROW(dumps(Json(std::nan(""))), JsonError);
  EXPECT_THROW(dumps(Json(std::numeric_limits<double>::infinity())), JsonError);
}

TEST(JsonDumps, IntegersIncludingBigUnsigned) {
  // This value is above the signed 64-bit range and not exact as a double, so it has to be written
  // as unsigned.
  EXPECT_EQ(dumps(Json(std::numeric_limits<uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(dumps(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(dumps(Json::array({0, -1, true, false, nullptr})), "[0, -1, true, false, null]");
}

TEST(JsonDumps, StringEscapes) {
  const std::string s = "a\"b\\c\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
  EXPECT_EQ(dumps(Json(s)), R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u007f \u00e9 \u20ac \ud83d\ude00")");
  JsonStyle raw;
  raw.ensure_ascii = false;
  // Control characters stay escaped; DEL and non-ASCII are written as they are.
  EXPECT_EQ(dumps(Json(s), raw),
            "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f \xc3\xa9 \xe2\x82\xac "
            "\xf0\x9f\x98\x80\"");
  // The explicit length is needed because a string built from the bare literal would end at the
  // NUL byte.
  EXPECT_EQ(dumps(Json(std::string("nul\0x", 5))), R"("nul\u0000x")");
  EXPECT_THROW(dumps(Json(std::string("bad \xff"))), JsonError);
  EXPECT_THROW(dumps(Json(std::string("cut \xc3"))), JsonError);
  EXPECT_THROW(dumps(Json(std::string("\xed\xa0\x80"))), JsonError);  // encoded surrogate
  EXPECT_THROW(dumps(Json(std::string("\xc0\xaf"))), JsonError);      // overlong
}

// The piece-by-piece writer of long answers gives what dumps gives for the
// string: runs of plain ASCII, escapes, DEL, controls and non-ASCII mixed,
// in both styles; invalid UTF-8 is refused the same way.
TEST(JsonDumps, TextAppendedPieceByPieceIsTheStringAsDumpsWritesIt) {
  const std::vector<std::string> texte = {"",
                                          "plain",
                                          std::string(200, 'x') + "\"" + std::string(50, 'y'),
                                          "a\"b\\c\n\r\t\b\f\x01\x1f\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                          std::string("nul\0x", 5),
                                          "\x7f\x7f~ \"\"",
                                          "Müller Überweisung Straße"};
  for (bool ascii : {false, true}) {
    JsonStyle stil;
    stil.ensure_ascii = ascii;
    for (const auto& t : texte) {
      // The text already in place shows that the function appends and does not overwrite.
      std::string out = "vorher";
      text_anhaengen(out, t, ascii);
      EXPECT_EQ(out, "vorher" + dumps(Json(t), stil)) << t;
    }
    for (const char* kaputt : {"bad \xff", "cut \xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
      std::string out;
      EXPECT_THROW(text_anhaengen(out, kaputt, ascii), JsonError) << kaputt;
    }
  }
}

// The keys go in as b, a, ä, so insertion order and sorted order differ. Empty containers and a
// null are included because they are the special cases of indenting.
Json sample() {
  Json d = Json::object();
  d["b"] = Json::array({1, 2, Json::object()});
  d["a"] = Json::object();
  d["a"]["y"] = Json::array();
  d["a"]["x"] = nullptr;
  d["\xc3\xa4"] = true;
  return d;
}

struct StyleCase {
  JsonStyle style;
  const char* expected;
};

// An indent of 0 is not the same as none: it still breaks lines, only without leading spaces. With
// compact and indent together the line breaks stay, and just the space after the colon goes. Empty
// arrays and objects stay on one line in every style.
TEST(JsonDumps, SeparatorsSortingAndIndent) {
  const StyleCase cases[] = {
      {{}, R"({"b": [1, 2, {}], "a": {"y": [], "x": null}, "\u00e4": true})"},
      {{.sort_keys = true}, R"({"a": {"x": null, "y": []}, "b": [1, 2, {}], "\u00e4": true})"},
      {{.compact = true}, R"({"b":[1,2,{}],"a":{"y":[],"x":null},"\u00e4":true})"},
      {{.indent = 2},
       "{\n  \"b\": [\n    1,\n    2,\n    {}\n  ],\n  \"a\": {\n    \"y\": [],\n    \"x\": "
       "null\n  },\n  \"\\u00e4\": true\n}"},
      {{.indent = 0},
       "{\n\"b\": [\n1,\n2,\n{}\n],\n\"a\": {\n\"y\": [],\n\"x\": null\n},\n\"\\u00e4\": "
       "true\n}"},
      {{.sort_keys = true, .ensure_ascii = false, .indent = 2},
       "{\n  \"a\": {\n    \"x\": null,\n    \"y\": []\n  },\n  \"b\": [\n    1,\n    2,\n    "
       "{}\n  ],\n  \"\xc3\xa4\": true\n}"},
      {{.compact = true, .indent = 2},
       "{\n  \"b\":[\n    1,\n    2,\n    {}\n  ],\n  \"a\":{\n    \"y\":[],\n    "
       "\"x\":null\n  },\n  \"\\u00e4\":true\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(dumps(sample(), c.style), c.expected);
  }
  EXPECT_EQ(dumps(Json::array()), "[]");
  EXPECT_EQ(dumps(Json::object(), {.indent = 2}), "{}");
}

// Sorted keys, no optional white space and unescaped text give equal values the same bytes,
// whatever order their keys were inserted in.
TEST(JsonDumps, CanonicalFormOfFrozenStates) {
  const JsonStyle kanonisch{.sort_keys = true, .ensure_ascii = false, .compact = true};
  EXPECT_EQ(dumps(sample(), kanonisch), "{\"a\":{\"x\":null,\"y\":[]},\"b\":[1,2,{}],\"\xc3\xa4\":true}");
  // "_" sorts before letters; decimals travel as their exact text
  Json d = {{"kurs_datum", nullptr}, {"kurs", "1.0850"}, {"bezug_nummer", ""}, {"bezug_datum", nullptr},
            {"satz", "19"}, {"menge", "1.5"}, {"basis", "100.00"}, {"text", "Zeile\n\"Grüße\""}};
  // The literal is split before the "e" because a hex escape takes every hex digit that follows,
  // and "e" is one.
  EXPECT_EQ(dumps(d, kanonisch),
            "{\"basis\":\"100.00\",\"bezug_datum\":null,\"bezug_nummer\":\"\",\"kurs\":\"1.0850\",\"kurs_datum\":null,"
            "\"menge\":\"1.5\",\"satz\":\"19\",\"text\":\"Zeile\\n\\\"Gr\xc3\xbc\xc3\x9f" "e\\\"\"}");
}

// U+FFFF against the emoji U+1F600 is the telling pair: by UTF-16 units the emoji, starting with
// D83D, would come first; by code point it comes last.
TEST(JsonDumps, SortKeysByCodePoint) {
  Json d = Json::object();
  for (const char* k : {"\xc3\xbc", "u", "z", "Z", "\xf0\x9f\x98\x80", "\xef\xbf\xbf"}) d[k] = 1;
  EXPECT_EQ(dumps(d, {.sort_keys = true, .ensure_ascii = false}),
            "{\"Z\": 1, \"u\": 1, \"z\": 1, \"\xc3\xbc\": 1, \"\xef\xbf\xbf\": 1, "
            "\"\xf0\x9f\x98\x80\": 1}");
}

TEST(JsonDumps, RefusesAbsurdNesting) {
  Json deep = Json::array();
  for (int i = 0; i < 2000; ++i) deep = Json::array({deep});
  // The writer has to stop at a depth limit with an error instead of exhausting the stack.
  EXPECT_THROW(dumps(deep), JsonError);
}

// The input is already in the default style, so a round trip must return it unchanged: 100.0 stays
// a float, and the surrogate pair is decoded and escaped again.
TEST(JsonLoads, RoundTripsThroughDumps) {
  const std::string text = R"({"b": [1, 2.5, 100.0, "\u00e4\ud83d\ude00"], "a": null})";
  EXPECT_EQ(dumps(loads(text)), text);
  EXPECT_THROW(loads("{\"a\": }"), nlohmann::json::parse_error);
}

TEST(JsonLoads, OutsideTextIsRefusedBeyondTheNestingLimitBeforeParsing) {
  // Gives n opening brackets followed by n closing ones, a depth of exactly n.
  auto tief = [](int n, char auf, char zu) { return std::string(std::size_t(n), auf) + std::string(std::size_t(n), zu); };
  // The limit itself is still allowed; one level more is refused.
  EXPECT_NO_THROW(loads_begrenzt(tief(MAX_TIEFE_AUSSEN, '[', ']')));
  EXPECT_THROW(loads_begrenzt(tief(MAX_TIEFE_AUSSEN + 1, '[', ']')), JsonError);
  // deep enough that building and walking the value would overflow the stack
  EXPECT_THROW(loads_begrenzt(std::string(100000, '[')), JsonError);
  // Nested braces without keys are not valid JSON, yet the error is the depth one, which shows
  // that depth is checked before parsing. The second argument replaces the default limit.
  EXPECT_THROW(loads_begrenzt(tief(3, '{', '}'), 2), JsonError);
  struct Fall {
    std::string text;
    Json wert;
  };
  // brackets inside strings, also after escaped quotes, do not nest
  const std::vector<Fall> faelle = {
      {R"({"a": "[[[[[[[[[["})", Json{{"a", "[[[[[[[[[["}}},
      {R"({"a": "\"[[[[[[[[[[", "b": [1]})", Json{{"a", "\"[[[[[[[[[["}, {"b", Json::array({1})}}},
      {R"(["\\", [[]]])", Json::array({"\\", Json::array({Json::array()})})},
  };
  // A limit of 3 leaves no room for a miscounted bracket. In the last row the escaped backslash
  // ends its string; taking it for an escaped quote would put the real brackets, exactly three
  // deep, inside the string.
  for (const auto& f : faelle) EXPECT_EQ(loads_begrenzt(f.text, 3), f.wert) << f.text;
  // malformed text is still the parser's error
  EXPECT_THROW(loads_begrenzt("[1,"), Json::parse_error);
}

// Valid UTF-8 is stored as a plain string. Anything else becomes an object holding the bytes in
// hex, so byte FC is written "fc", and the NUL in the last row survives as "00".
TEST(BytesInJson, FileNamesComeBackByteForByte) {
  struct Fall {
    std::string bytes;
    std::string json;
  };
  const std::vector<Fall> faelle = {
      {"Rechnung.pdf", "\"Rechnung.pdf\""},
      {"M\xc3\xbcller.pdf", "\"M\\u00fcller.pdf\""},
      {"M\xfcller.pdf", "{\"bytes\": \"4dfc6c6c65722e706466\"}"},
      {std::string("a\0\xff", 3), "{\"bytes\": \"6100ff\"}"},
  };
  for (const auto& f : faelle) {
    auto j = bytes_als_json(f.bytes);
    EXPECT_EQ(dumps(j), f.json);
    EXPECT_EQ(bytes_aus_json(loads(dumps(j))), f.bytes);
  }
  // Refused in turn: an odd number of hex digits, characters that are not hex, and a value that is
  // neither string nor object.
  EXPECT_THROW(bytes_aus_json(Json{{"bytes", "abc"}}), JsonError);
  EXPECT_THROW(bytes_aus_json(Json{{"bytes", "zz"}}), JsonError);
  EXPECT_THROW(bytes_aus_json(Json(3)), JsonError);
  // lesbar is for display and cannot be undone: each bad byte here, in keys as well as values,
  // becomes U+FFFD.
  EXPECT_EQ(dumps(lesbar(Json{{"n\xfc", Json::array({"a\xfc"})}})), "{\"n\\ufffd\": [\"a\\ufffd\"]}");
}

}  // namespace
}  // namespace fendrel::util
