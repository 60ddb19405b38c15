// Word lists: whole words in any script, pattern pieces as entries, and the
// patterns that stand beside the words without word edges.
#include "fendrel/util/wortliste.hpp"

#include <gtest/gtest.h>

namespace fendrel::util {
namespace {

TEST(Wortliste, FindsEntriesAsWholeWordsInAnyScript) {
  const Wortliste karte({"visa", "ec[- ]?karte", "apple pay", "faktur\\w*", "gotówk"});
  const Wortliste bar({"μετρητά"});
  struct Fall {
    const Wortliste& liste;
    const char* text;
    bool gefunden;
  };
  const Fall faelle[] = {
      {karte, "VISA 12,00", true},
      {karte, "Visagistin 45,00", false},       // no word edge after the entry
      {karte, "EC-Karte", true},                 // a pattern piece as entry
      {karte, "ec karte", true},
      {karte, "Apple  Pay", false},              // the phrase as written, one space
      {karte, "Fakturanummer 7", true},          // the piece reaches to the word's end
      {karte, "Refaktur", false},                // but starts at a word edge
      {karte, "gotówką", false},                 // a Polish letter is a word character
      {karte, "gotówk.", true},
      {bar, "ΠΛΗΡΩΜΉ ΜΕΤΡΗΤΆ", true},            // Greek capitals fold to the entry
      {bar, "μετρητάς", false},
      {karte, "", false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(f.liste.in(f.text), f.gefunden);
  }
}

TEST(Wortliste, UnboundPatternsStandBesideTheWordsAsTheyAre) {
  const Wortliste unterlage({"dear"}, {"\\w*vertrag\\w*", "kind\\s+regards"});
  EXPECT_TRUE(unterlage.in("Mietvertragsnummer"));
  EXPECT_TRUE(unterlage.in("mankind  regards"));  // no word edge asked for
  EXPECT_TRUE(unterlage.in("Dear Sir"));
  EXPECT_FALSE(unterlage.in("endear"));            // the words keep theirs
  EXPECT_FALSE(unterlage.in("Vertrieb"));

  // Line anchors of an unbound pattern need the multi-line flag.
  const Wortliste zeile({}, {"^[ \\t]*karte\\b[^\\n]*\\d[.,]\\d\\d"}, re_multiline);
  const Wortliste ganz({}, {"^[ \\t]*karte\\b[^\\n]*\\d[.,]\\d\\d"});
  EXPECT_TRUE(zeile.in("Bäckerei\n  Karte 23,40 EUR"));
  EXPECT_FALSE(ganz.in("Bäckerei\n  Karte 23,40 EUR"));
  EXPECT_FALSE(zeile.in("Bäckerei\nKarte\n23,40"));
}

TEST(Wortliste, AnEmptyListFindsNothingAndABadEntryIsRefused) {
  const Wortliste leer({});
  EXPECT_FALSE(leer.in(""));
  EXPECT_FALSE(leer.in("Rechnung"));
  EXPECT_THROW(Wortliste({"(offen"}), RegexError);
  EXPECT_THROW(Wortliste({"wort"}, {"[offen"}), RegexError);
}

}  // namespace
}  // namespace fendrel::util
