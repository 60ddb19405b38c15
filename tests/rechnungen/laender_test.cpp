/*
 * Checks the country rules against tables of inputs: turning free entries into two-letter codes,
 * naming countries, EU membership and the check characters of VAT numbers. Two code systems meet
 * here, since VAT prefixes differ from country codes for Greece and Northern Ireland.
 */
#include "fendrel/rechnungen/laender.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fendrel::rechnungen::laender {
namespace {

TEST(Laender, EntriesNormaliseToCodes) {
  // A missing or blank entry means DE. Two letters are accepted in either case without asking
  // whether the country exists, so "xx" becomes XX; longer entries must match a known German or
  // English name, umlauts included.
  const std::vector<std::pair<std::optional<std::string>, std::string>> faelle = {
      {std::nullopt, "DE"}, {"", "DE"},         {"   ", "DE"},
      {"de", "DE"},         {"  De ", "DE"},    {"Deutschland", "DE"},
      {"germany", "DE"},    {"at", "AT"},       {"xx", "XX"},
      {"UK", "UK"},         {"zypern", "CY"},   {"CYPRUS", "CY"},
      {"Zypern", "CY"},     {"Vereinigtes Königreich", "GB"}, {"vereinigtes königreich", "GB"},
      {"Türkiye", "TR"},    {"ÖSTERREICH", "AT"},
  };
  for (const auto& [eingabe, code] : faelle) {
    SCOPED_TRACE(eingabe.value_or("(nichts)"));
    // The view points into eingabe, which outlives the call.
    EXPECT_EQ(normalisieren(eingabe ? std::optional<std::string_view>(*eingabe) : std::nullopt), code);
  }
  for (std::string abgelehnt : {"Great Britain", "Turkiye", "D", "DEU"}) {
    SCOPED_TRACE(abgelehnt);
    try {
      normalisieren(" " + abgelehnt + " ");
      ADD_FAILURE();
    } catch (const LandUnbekannt& e) {
      EXPECT_EQ(e.what(), abgelehnt);  // the trimmed entry
    }
  }
}

TEST(Laender, CodesNamesAndMembership) {
  EXPECT_TRUE(gueltig("DE"));
  // Only the form counts, two capital letters A to Z; whether a country has the code is not asked.
  EXPECT_TRUE(gueltig("XX"));
  for (std::string_view kein : {"de", "D", "DEU", "D1", "", "ÄÖ"}) EXPECT_FALSE(gueltig(kein)) << kein;
  EXPECT_EQ(name("TR", "en"), "Türkiye");
  EXPECT_EQ(name("TR", "de"), "Türkei");
  EXPECT_EQ(name("TR"), "Türkei");
  // A language without names of its own falls back to English, and an unknown code is returned as
  // it is.
  EXPECT_EQ(name("CH", "pl"), "Switzerland");
  EXPECT_EQ(name("UK", "de"), "UK");
  EXPECT_TRUE(in_eu("GR"));
  EXPECT_TRUE(in_eu("DE"));
  // EL is refused because membership goes by country code, which is GR for Greece.
  for (std::string_view nicht : {"EL", "CH", "NO", "GB", "XI", "UK"}) EXPECT_FALSE(in_eu(nicht)) << nicht;
}

// Published example numbers of each member state (formally valid), and each
// with its check character changed.
TEST(Laender, VatNumbersOfEveryMemberPassTheirCheck) {
  const std::vector<std::string> gueltige = {
      "ATU13585627",   "BE0403019261",  "BE0776091951", "BG175074752",   "BG7523169263",  "CY10259033P",
      "CZ25123891",    "CZ7103192745",  "DE136695976",  "DK13585628",    "EE100931558",   "EL094259216",
      "ESA13585625",   "ESX2482300W",   "ES54362315K",  "FI20774740",    "FR40303265045", "HR33392005961",
      "HU12892312",    "IE6433435F",    "IE8Z49289F",   "IE3628739UA",   "IT00743110157", "LT119511515",
      "LT100001919017", "LU15027442",   "LV40003521600", "MT11679112",   "NL004495445B01", "NL123456789B13",
      "PL8567346215",  "PT501964843",   "RO18547290",   "SE123456789701", "SI50223054",   "SK2022749619",
      "XI980780684",
  };
  for (const auto& n : gueltige) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(ust_id_gueltig(n));
    std::string falsch = n;
    // a Dutch number's branch suffix carries no check: change its check digit instead
    char& letzt = n.starts_with("NL") ? falsch[10] : falsch.back();
    // Moves the character one step on, with 9 wrapping to 0 and Z to A, so it keeps its kind and
    // the form stays plausible: DE136695976 becomes DE136695977.
    letzt = (letzt >= '0' && letzt <= '9') ? char('0' + (letzt - '0' + 1) % 10) : (letzt == 'Z' ? 'A' : char(letzt + 1));
    EXPECT_FALSE(ust_id_gueltig(falsch)) << falsch;
  }
}

TEST(Laender, VatNumberFormAndCountry) {
  // Spaces, hyphens and lower case do not matter.
  EXPECT_TRUE(ust_id_gueltig("DE 136 695 976"));
  EXPECT_TRUE(ust_id_gueltig("DE-136-695-976"));
  EXPECT_TRUE(ust_id_gueltig("de136695976"));
  // GR is refused although the digits are those of a valid number: Greek VAT numbers start with
  // EL.
  for (std::string_view kein : {"", "   ", "DE", "DE136695977", "DE13669597", "DE0136695976", "GR094259216",
                                "US123456789", "DE13669597X"})
    EXPECT_FALSE(ust_id_gueltig(kein)) << kein;
  // EL maps to GR and XI to GB. The number itself need not be valid, as the last case shows.
  EXPECT_EQ(ust_id_land("EL094259216"), "GR");
  EXPECT_EQ(ust_id_land(" xi 980780684"), "GB");
  EXPECT_EQ(ust_id_land("ATU13585627"), "AT");
  EXPECT_EQ(ust_id_land("CHE-123"), "CH");
}

}  // namespace
}  // namespace fendrel::rechnungen::laender
