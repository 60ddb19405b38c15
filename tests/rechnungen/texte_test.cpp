/*
 * Pins the exact wording and formatting that goes into invoice documents in German and English:
 * texts looked up by key and filled with named placeholders, units, country names, numbers,
 * amounts and dates. The formatters and lookups take the language code as their first argument,
 * and their results are often fed into each other, as when a formatted amount becomes a
 * placeholder value. Expected values are written out as literals, so a changed wording or rounding
 * rule shows up here as a failure.
 */
#include "fendrel/rechnungen/texte.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fendrel/core/i18n.hpp"

namespace fendrel::rechnungen::texte {
namespace {

using util::Decimal;
Decimal d(const char* t) { return Decimal::from_string(t); }

TEST(Texte, UnknownLanguageFallsBackToGermanEverywhere) {
  // Empty, unsupported and upper-case codes must all give the same results as "de", without an
  // error.
  for (std::string_view sprache : {"", "pl", "xx", "DE"}) {
    SCOPED_TRACE(sprache);
    EXPECT_EQ(sprache_oder_vorgabe(sprache), "de");
    EXPECT_EQ(text(sprache, "gesamtbetrag"), "Gesamtbetrag");
    EXPECT_EQ(einheit(sprache, "C62"), "Stk.");
    EXPECT_EQ(betrag(sprache, d("1234.5")), "1.234,50");
    EXPECT_EQ(datum(sprache, config::Datum{2026, 10, 5}), "05.10.2026");
  }
  EXPECT_EQ(sprache_oder_vorgabe("en"), "en");
  // ASSERT stops the test here if the count is off, because the next line indexes the second
  // entry.
  ASSERT_EQ(SPRACHEN().size(), 2u);
  EXPECT_EQ(SPRACHEN()[1].name, "English");
}

TEST(Texte, PercentSignsAndPlaceholders) {
  // Without arguments the template comes back as it is, placeholders included, and its last
  // percent sign is a plain character.
  EXPECT_EQ(text("de", "nachlass_satz"), "%(grund)s, USt %(satz)s %");
  EXPECT_EQ(text("de", "umsatzsteuer", {{"satz", zahl("de", 19)}, {"basis", geld("de", d("1000.00"))}}),
            "Umsatzsteuer 19 % auf 1.000,00 €");
  EXPECT_EQ(text("en", "skonto_zeile", {{"datum", "15/10/2026"}, {"prozent", "2"}, {"betrag", "860.46 €"}}),
            "If paid by 15/10/2026, deduct 2 % early payment discount and transfer 860.46 €.");
  EXPECT_EQ(text("de", "storno_von", {{"nummer", "2026-A-0001"}, {"datum", text("de", "vom", {{"datum", "01.10.2026"}})}}),
            "Storno der Rechnung 2026-A-0001 vom 01.10.2026");
  // An empty date must leave no trailing space after the number.
  EXPECT_EQ(text("de", "storno_von", {{"nummer", "2026-A-0001"}, {"datum", ""}}), "Storno der Rechnung 2026-A-0001");
  // Unlike an unknown language, an unknown key or unit has no fallback and throws.
  EXPECT_THROW(text("de", "gibt_es_nicht"), TextFehlt);
  EXPECT_THROW(einheit("de", "XYZ"), TextFehlt);
}

TEST(Texte, EnglishCreditNoteTitlesAgreeWhereGermanOnesDiffer) {
  std::vector<std::string> de, en;
  for (auto key : {"storno", "korrektur_teil", "gutschrift"}) {
    de.push_back(text("de", key, {{"nummer", "X"}}));
    en.push_back(text("en", key, {{"nummer", "X"}}));
  }
  EXPECT_EQ(en, (std::vector<std::string>{"Credit note X", "Credit note X", "Credit note X"}));
  EXPECT_EQ(de, (std::vector<std::string>{"Stornorechnung X", "Rechnungskorrektur X",
                                          "Rechnungskorrektur (Entgeltminderung) X"}));
}

TEST(Texte, EveryKeyAndUnitExistsInBothLanguagesIncludingFormedKeys) {
  for (auto sprache : SPRACHEN()) {
    // No values are passed, so templates are checked with their placeholders still in place.
    for (auto k : schluessel()) EXPECT_FALSE(text(sprache.code, k).empty()) << k;
    for (auto e : einheiten()) EXPECT_FALSE(einheit(sprache.code, e).empty()) << e;
  }
  EXPECT_EQ(einheiten().size(), 13u);
  for (auto k : {"rechnung_entwurf", "abschlag_entwurf", "schluss_entwurf", "hinweis_reverse_charge",
                 "hinweis_ig_lieferung", "hinweis_nicht_steuerbar", "hinweis_19", "hinweis_privat"})
    EXPECT_TRUE(hat_text(k)) << k;
  EXPECT_EQ(einheit("en", "LS"), "lump sum");
  EXPECT_EQ(einheit("de", "MTK"), "m²");
}

TEST(Texte, NumbersMoneyAndDates) {
  struct Fall {
    std::string sprache, wert, zahl, betrag;
  };
  // The third column drops trailing zeros and exponents and never groups digits; the fourth groups
  // thousands and rounds to two places. In the last row 999.995 is a tie, goes to the even 1000.00
  // and so gains a separator.
  const std::vector<Fall> faelle = {
      {"de", "1234567.5", "1234567,5", "1.234.567,50"},
      {"en", "1234567.5", "1234567.5", "1,234,567.50"},
      {"de", "1.5000", "1,5", "1,50"},
      {"de", "1E+2", "100", "100,00"},
      {"de", "0.0049", "0,0049", "0,00"},
      {"de", "0", "0", "0,00"},
      {"de", "19", "19", "19,00"},
      {"de", "-12.5", "-12,5", "-12,50"},
      {"de", "0.125", "0,125", "0,12"},  // ties to even at the places asked for
      {"de", "0.135", "0,135", "0,14"},
      {"en", "999.995", "999.995", "1,000.00"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.sprache + " " + f.wert);
    EXPECT_EQ(zahl(f.sprache, d(f.wert.c_str())), f.zahl);
    EXPECT_EQ(betrag(f.sprache, d(f.wert.c_str())), f.betrag);
  }
  // The tie rule holds for zero places too: 1234.5 goes down to the even 1234.
  EXPECT_EQ(betrag("de", d("1234.5"), 0), "1.234");
  EXPECT_EQ(betrag("en", d("0.5"), 4), "0.5000");
  EXPECT_EQ(geld("de", d("-12.5")), "-12,50 €");
  EXPECT_EQ(geld("en", d("1234.5")), "1,234.50 €");
  EXPECT_EQ(geld("de", d("12.5"), "USD"), "12,50 USD");
  EXPECT_EQ(geld("en", d("12.5"), "USD"), "12.50 USD");
  EXPECT_EQ(zeichen("EUR"), "€");
  EXPECT_EQ(zeichen("CHF"), "CHF");
  EXPECT_EQ(datum("en", config::Datum{2026, 1, 5}), "05/01/2026");
  EXPECT_EQ(datum("de", std::nullopt), "");
  EXPECT_EQ(land("de", "AT"), "Österreich");
  EXPECT_EQ(land("en", "AT"), "Austria");
  EXPECT_EQ(land("pl", "AT"), "Österreich");
  // An unknown country code is returned unchanged instead of throwing as an unknown unit does.
  EXPECT_EQ(land("en", "QQ"), "QQ");
}

TEST(Texte, TheInterfaceLanguageNeverChangesADocumentText) {
  // Both guards live until the test ends, so the second is created while the first still exists.
  i18n::SpracheGuard englisch("en");
  EXPECT_EQ(text("de", "hinweis_19"), "Steuerfreier Kleinunternehmer gemäß § 19 UStG. Es wird keine Umsatzsteuer berechnet.");
  i18n::SpracheGuard polnisch("pl");
  EXPECT_EQ(text("de", "faellig_am"), "Fällig am");
}

}  // namespace
}  // namespace fendrel::rechnungen::texte
