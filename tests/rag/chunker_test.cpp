/*
 * Checks how a long text is cut into overlapping pieces for the index: how long a piece may get,
 * where it prefers to end and how far the next one reaches back. Lengths and overlap are tested on
 * texts without boundaries, the choice of a cut on a uniform text with separators planted in it,
 * and order and coverage on running sentences.
 */
#include "fendrel/rag/chunker.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/text.hpp"

namespace fendrel::rag {
namespace {

std::string n_mal(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ChunkText, BlankAndShortTexts) {
  EXPECT_TRUE(chunk_text("").empty());
  EXPECT_TRUE(chunk_text(" \n\t ").empty());
  EXPECT_EQ(chunk_text("  Rechnung 4711 \n"), std::vector<std::string>{"Rechnung 4711"});
  // Exactly the maximum length still fits in one chunk.
  auto genau = n_mal("x", 3000);
  EXPECT_EQ(chunk_text(genau), std::vector<std::string>{genau});
}

TEST(ChunkText, OneCharacterTooManyGivesTwoOverlappingChunks) {
  std::string text;
  // The running alphabet makes a start that is off by one visible; a single repeated letter would
  // hide it.
  for (int i = 0; i < 3001; ++i) text += static_cast<char>('a' + i % 26);
  auto c = chunk_text(text);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], text.substr(0, 3000));
  EXPECT_EQ(c[1], text.substr(2700));  // 300 characters of overlap
}

TEST(ChunkText, LengthsCountCharactersNotBytes) {
  // Each "ä" takes two bytes in UTF-8, so counting bytes would see 6002 and cut far too early.
  auto c = chunk_text(n_mal("ä", 3001));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(util::codepoint_length(c[0]), 3000u);
  EXPECT_EQ(util::codepoint_length(c[1]), 301u);
}

// Where the first window of a long text ends, by the boundaries it holds.
TEST(ChunkText, FirstWindowEndsAtTheBestBoundaryInItsSecondHalf) {
  struct Fall {
    const char* name;
    std::vector<std::pair<std::size_t, std::string>> grenzen;  // position, separator
    std::size_t erwartetes_ende;                               // length of the first chunk
  };
  // The kind of boundary outranks its position: empty line, then line end, then sentence end. Only
  // the second half of the 3000-character window counts, so the empty line at 1000 is passed over
  // and the cut falls at 3000.
  const std::vector<Fall> faelle = {
      {"empty line at 2600", {{2600, "\n\n"}}, 2600},
      {"empty line beats a later line end", {{2000, "\n\n"}, {2800, "\n"}}, 2000},
      {"line end beats a later sentence end", {{1900, "\n"}, {2900, ". "}}, 1900},
      {"sentence end", {{2500, ". "}}, 2501},  // the full stop stays, the blank is trimmed
      {"boundary in the first half is ignored", {{1000, "\n\n"}}, 3000},
      {"no boundary at all", {}, 3000},
  };
  for (const auto& f : faelle) {
    // The filler has no blanks, so trimming cannot change a length except at a planted separator.
    std::string text = n_mal("w", 7000);
    // Overwrites as many characters as it inserts, so later positions stay valid.
    for (const auto& [pos, sep] : f.grenzen) text.replace(pos, sep.size(), sep);
    auto c = chunk_text(text);
    ASSERT_GE(c.size(), 3u) << f.name;
    EXPECT_EQ(c[0].size(), f.erwartetes_ende) << f.name;
    EXPECT_EQ(c[0], text.substr(0, f.erwartetes_ende)) << f.name;
  }
}

TEST(ChunkText, ChunksCoverTheWholeTextInOrder) {
  std::string text;
  // The running number makes every chunk unique, so the find below returns its true position and
  // not an earlier repeat.
  for (int i = 0; i < 400; ++i) text += "Position " + std::to_string(i) + " Druckerpatrone schwarz. ";
  auto c = chunk_text(text);
  ASSERT_GT(c.size(), 3u);
  EXPECT_EQ(text.find(c.front()), 0u);
  EXPECT_NE(c.back().find("Position 399"), std::string::npos);
  std::size_t vorher = 0;
  for (const auto& stueck : c) {
    auto pos = text.find(stueck);
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GE(pos, vorher);
    EXPECT_LE(util::codepoint_length(stueck), TARGET_CHARS);
    vorher = pos;
  }
}

}  // namespace
}  // namespace fendrel::rag
