/*
 * Checks the decision whether a text is worth an extraction, which returns a flag together with
 * its reason. A document word or a currency next to a number is enough; otherwise the count of
 * digits decides. The cases pin four digits as too few and eight as enough.
 */
#include "fendrel/values/vorpruefung.hpp"

#include <gtest/gtest.h>

namespace fendrel::vorpruefung {
namespace {

TEST(Vorpruefung, LohntExtraktion) {
  struct Case {
    const char* text;
    bool worth;
    const char* reason;
  };
  const Case cases[] = {
      {"Total 12", true, "belegwort"},
      {"TOTALBETRAG", true, "belegwort"},
      {"12,50 €", true, "waehrung"},
      {"Urlaub 2024 am See", false, "zu_wenig_zahlen"},
      {"Ausweis 12345678", true, "genug_zahlen"},
      {"Bonn", false, "zu_wenig_zahlen"},
      {"Euro", false, "zu_wenig_zahlen"},
      {"EUR 5", true, "waehrung"},
      {"Płatność 5 zł", true, "waehrung"},
      {"złoto", false, "zu_wenig_zahlen"},
      {"Faktura VAT", true, "belegwort"},
      {"Gesamtsumme", true, "belegwort"},
      {"", false, "zu_wenig_zahlen"},
  };
  for (const auto& c : cases) {
    const auto [worth, reason] = lohnt_extraktion(c.text);
    EXPECT_EQ(worth, c.worth) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
  }
}

TEST(Vorpruefung, Ziffern) {
  EXPECT_EQ(ziffern(""), 0);
  EXPECT_EQ(ziffern("a1b2"), 2);
  // One superscript and two Arabic-Indic digits make three, so characters are counted here and not
  // bytes.
  EXPECT_EQ(ziffern("x² ١٢"), 3);  // superscripts and other scripts count
  EXPECT_EQ(lohnt_extraktion("Seite ¹²³⁴⁵⁶⁷⁸").second, "genug_zahlen");
}

}  // namespace
}  // namespace fendrel::vorpruefung
