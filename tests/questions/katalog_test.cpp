/*
 * Checks the client used when there is no model, the rule that compares a probe's expected route
 * with the one taken, and the memory of the last question per folder.
 */
#include "fendrel/questions/katalog.hpp"

#include <gtest/gtest.h>

namespace fendrel::fragen {
namespace {

TEST(Katalog, ClientWithoutModelFailsEveryCallAsUnreachable) {
  OhneModell m;
  EXPECT_EQ(m.healthy(), (std::pair<bool, std::string>{false, "ohne Modell"}));
  try {
    m.complete_text("s", "u");
    FAIL() << "no error";
  } catch (const llm::LlmError& e) {
    EXPECT_EQ(std::string(e.what()), "ohne Modell");
    EXPECT_EQ(e.art(), llm::Art::nicht_erreichbar);
  }
  try {
    m.embed({"x"});
    FAIL() << "no error";
  } catch (const llm::LlmError& e) {
    EXPECT_EQ(e.art(), llm::Art::embeddings);
  }
}

TEST(Katalog, ProbeRoutesAndWithoutModelTheContentQuestionCounts) {
  // An empty expectation accepts the route taken; "inhalt" accepts "fragen" only with the flag
  // set.
  EXPECT_TRUE(getroffen("fragen", "fragen", false));
  EXPECT_FALSE(getroffen("fragen", "belegsuche", true));
  EXPECT_TRUE(getroffen("", "belegsuche", false));
  EXPECT_TRUE(getroffen("inhalt", "fragen", true));
  EXPECT_FALSE(getroffen("inhalt", "fragen", false));
  EXPECT_EQ(KATALOG().back().weg, "inhalt");
}

TEST(Katalog, LastQuestionPerFolderIsForgotten) {
  Anfrage a;
  a.frage = "eins";
  merke("/tmp/a", a);
  a.frage = "zwei";
  // Folders are compared as normalised paths: this one is found again as /tmp/b, and /tmp/a
  // through a trailing slash.
  merke("/tmp/b/../b", a);
  EXPECT_EQ(letzte("/tmp/a/")->frage, "eins");
  EXPECT_EQ(letzte("/tmp/b")->frage, "zwei");
  vergessen("/tmp/a");
  EXPECT_FALSE(letzte("/tmp/a"));
  EXPECT_TRUE(letzte("/tmp/b"));
  vergessen();
  EXPECT_FALSE(letzte("/tmp/b"));
}

}  // namespace
}  // namespace fendrel::fragen
