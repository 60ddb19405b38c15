/*
 * Checks how a supplier is recognised in a question: names are reduced to core words, the words of
 * the question are matched against known names, and a match that fits several firms leads to a
 * question back with ready-made rewordings. The words that stand for a spending category are
 * looked up separately.
 */
#include "fendrel/questions/parteien.hpp"

#include <gtest/gtest.h>

namespace fendrel::fragen {
namespace {

TEST(Parteien, CoreNamesJoinSpellingsOfOneFirm) {
  EXPECT_EQ(kern("Kranich GmbH"), "kranich");
  EXPECT_EQ(kern("KRANICH GMBH"), "kranich");
  // The ß becomes ss, while ö stays. "Sp" goes as a legal form, but the letters of "z o.o." remain
  // as words of their own.
  EXPECT_EQ(kern("Straße & Söhne Sp. z o.o."), "strasse söhne z o o");
  // The é is no word character here, so "l'été" leaves only "l" and "t"; Polish letters are kept.
  EXPECT_EQ(tokens("ec-karte l'été Łódź"), (std::vector<std::string>{"ec", "karte", "l", "t", "Łódź"}));
}

TEST(Parteien, PairsBeforeWordsPrefixOrLongSubstring) {
  const std::vector<std::string> namen = {"Kranich Nord GmbH", "Kranich Süd GmbH", "Seeblick Hotel", "Amazon EU"};
  auto f = partei_finden({"kranich"}, namen);
  EXPECT_EQ(f.text, "kranich");
  EXPECT_EQ(f.namen, (std::vector<std::string>{"Kranich Nord GmbH", "Kranich Süd GmbH"}));
  // The pair at positions 1 and 2 wins over "kranich" alone, which would match two firms. Both
  // positions are reported as used.
  f = partei_finden({"pizza", "kranich", "nord"}, namen);
  EXPECT_EQ(f.text, "kranich nord");
  EXPECT_EQ(f.verbraucht, (std::set<std::size_t>{1, 2}));
  EXPECT_EQ(partei_finden({"blick"}, namen).namen, (std::vector<std::string>{"Seeblick Hotel"}));
  EXPECT_TRUE(partei_finden({"zon"}, namen).text.empty());     // short and no prefix
  EXPECT_TRUE(partei_finden({"gmbh", "eu"}, namen).text.empty());  // legal form, too short
}

TEST(Parteien, TwoFirmsBehindOneWordAskBack) {
  struct Fall {
    std::vector<std::string> namen;
    bool frage;
  };
  // Only different firms that have the word as a word of their own ask back, not two spellings of
  // one firm or longer words that merely begin with it.
  const Fall faelle[] = {
      {{"Kranich Nord GmbH", "Kranich Süd GmbH"}, true},
      {{"Kranich GmbH", "KRANICH GMBH"}, false},
      {{"Kranichhof GmbH", "Kranichweg AG"}, false},
  };
  for (const auto& f : faelle) {
    Anfrage a;
    a.frage = "Wieviel an Kranich?";
    a.partei = "kranich";
    a.partei_namen = f.namen;
    mehrdeutig_pruefen(a, a.frage);
    EXPECT_EQ(!a.unklar.empty(), f.frage) << f.namen[0];
    if (!f.frage) continue;
    EXPECT_EQ(a.unklar[0], "Zu „kranich“ passen mehrere Firmen: Kranich Nord GmbH, Kranich Süd GmbH. Welche meinen Sie?");
    EXPECT_EQ(a.rueckfrage_vorschlaege,
              (std::vector<std::string>{"Wieviel an Kranich Nord GmbH?", "Wieviel an Kranich Süd GmbH?"}));
  }
  // The whole word is replaced, genitive s included; a word that is not found leaves the question
  // as it is, with the name added in brackets.
  EXPECT_EQ(in_frage_ersetzen("Was kam von kranichs?", "kranich", "Kranich Nord"), "Was kam von Kranich Nord?");
  EXPECT_EQ(in_frage_ersetzen("Was kam?", "kranich", "Kranich Nord"), "Was kam? (Kranich Nord)");
}

TEST(Parteien, CategoryWordsIncludingPairs) {
  EXPECT_EQ(kategorie_je_name("getankt"), "kraftstoff");
  EXPECT_EQ(kategorie_je_name("materiały biurowe"), "buero");
  EXPECT_EQ(kategorie_je_name("bank charges"), "gebuehren");
  EXPECT_EQ(kategorie_je_name("büro"), "buero");
  EXPECT_FALSE(kategorie_je_name("pizza"));
  EXPECT_EQ(KATEGORIEN().size(), 19u);
}

}  // namespace
}  // namespace fendrel::fragen
