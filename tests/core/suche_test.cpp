/*
 * Pins how text becomes search terms: woerter extracts distinct words, teile cuts long ones into
 * head and tail, fts_ausdruck joins quoted terms with OR, and falten makes comparison ignore case.
 */
#include "fendrel/core/suche.hpp"

#include <gtest/gtest.h>

#include "fendrel/util/text.hpp"

namespace fendrel::suche {
namespace {

using V = std::vector<std::string>;

TEST(Suche, WordsAreLatinRunsInFirstOrder) {
  EXPECT_EQ(woerter("Müller, müller & Co"), (V{"Müller", "müller", "Co"}));
  EXPECT_EQ(woerter("Müller Müller"), (V{"Müller"}));
  EXPECT_EQ(woerter("Καλημέρα κόσμε"), V{});
  EXPECT_EQ(woerter("50%_Rabatt \"x\" 3×4"), (V{"50", "Rabatt", "x", "3", "4"}));
  EXPECT_EQ(woerter(std::nullopt), V{});
  EXPECT_EQ(woerter("Łódź"), (V{"Łódź"}));
}

TEST(Suche, HeadAndTailOfLongWords) {
  EXPECT_EQ(teile("Rechnung"), (V{"Rechnu", "chnung"}));
  EXPECT_EQ(teile("Beleg"), V{});
  EXPECT_EQ(teile("aaaaaaaa"), (V{"aaaaaa"}));
  EXPECT_EQ(teile("Größenänderung"), (V{"Größen", "derung"}));  // code points, not bytes
  // "Druckerei" adds only "ckerei", because its head "Drucke" already came from "Druckerpatrone";
  // "Beleg" is too short to cut and stays whole.
  EXPECT_EQ(aufgeteilt({"Druckerpatrone", "Beleg", "Druckerei"}),
            (V{"Drucke", "atrone", "Beleg", "ckerei"}));
}

TEST(Suche, FtsExpression) {
  EXPECT_EQ(fts_ausdruck("Druckerpatrone 2024"), "\"Druckerpatrone\" OR \"Drucke\"* OR \"2024\"");
  EXPECT_EQ(fts_ausdruck("?!.,"), "");
  EXPECT_EQ(fts_ausdruck(std::nullopt), "");
}

TEST(Suche, FoldingMatchesFullCaseFolding) {
  // The literal is split after \xff because a hex escape would otherwise swallow "def"; the lone
  // byte checks invalid UTF-8.
  for (const char* t : {"MÜLLER", "Straße", "ẞ GROSS", "ﬁnanz", "İstanbul", "ΣΊΣΥΦΟΣ", "abc\xff" "def", "ǅ"}) {
    EXPECT_EQ(falten(t), util::casefold(t)) << t;
  }
  EXPECT_TRUE(enthaelt("Herr MÜLLER", falten("müller")));
  EXPECT_TRUE(enthaelt("Große Straße", "strasse"));
  EXPECT_FALSE(enthaelt("Mueller", "müller"));
}

}  // namespace
}  // namespace fendrel::suche
