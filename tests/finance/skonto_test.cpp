// Cash-discount terms read from invoice texts.
#include "fendrel/finance/skonto.hpp"

#include <gtest/gtest.h>

namespace fendrel::skonto {
namespace {

using util::Decimal;

struct Fall {
  const char* text;
  std::optional<const char*> satz;  // nullopt: no terms
  std::optional<std::int64_t> tage;
  std::optional<const char*> datum;
  std::optional<std::int64_t> ziel;
};

TEST(Skonto, TermsFromTexts) {
  const Fall faelle[] = {
      {"2 % Skonto innerhalb von 14 Tagen, 30 Tage netto", "2", 14, {}, 30},
      // the clause binds the period, not the first day count in the sentence
      {"Zahlbar innerhalb von 21 Tagen netto, bei Zahlung innerhalb von 7 Tagen 3 % Skonto", "3", 7, {}, 21},
      {"Skonto: 2% / 10 Tage", "2", 10, {}, {}},
      {"3% Skonto bis 15.04.2026", "3", {}, "2026-04-15", {}},
      {"Terms: 2/10 net 30", "2", 10, {}, 30},
      {"14 Tage 2 % Skonto", "2", 14, {}, {}},
      {"2% skonta w ciągu 7 dni", "2", 7, {}, {}},
      {"1,5 % cash discount within 10 days", "1.5", 10, {}, {}},
      // swapped when the target is the smaller number
      {"Zahlungsziel: 10 Tage; 2 % Skonto innerhalb von 30 Tagen", "2", 10, {}, 30},
      // a target not later than the period is dropped
      {"2 % Skonto innerhalb 30 Tagen, zahlbar innerhalb 30 Tagen", "2", 30, {}, {}},
      {"25 % Skonto innerhalb 10 Tagen", {}, {}, {}, {}},
      {"Lieferung in 10 Tage 2 % Rabatt", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
      {"Rechnung über 119,00 EUR inkl. 19 % MwSt.", {}, {}, {}, {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    auto b = erkenne(f.text);
    ASSERT_EQ(b.has_value(), f.satz.has_value());
    if (!b) continue;
    EXPECT_EQ(b->satz, Decimal::from_string(*f.satz));
    EXPECT_EQ(b->frist_tage, f.tage);
    EXPECT_EQ(b->frist_datum, f.datum ? std::optional<std::string>(*f.datum) : std::nullopt);
    EXPECT_EQ(b->zahlungsziel_tage, f.ziel);
  }
}

// The period before a clause counts within 90 characters, not bytes.
TEST(Skonto, PeriodBeforeTheClauseWithinNinetyCharacters) {
  std::string umlaute;
  for (int i = 0; i < 60; ++i) umlaute += "ä";  // 60 characters, 120 bytes
  auto nah = erkenne("Bei Zahlung innerhalb von 7 Tagen " + umlaute + " 3 % Skonto");
  ASSERT_TRUE(nah);
  EXPECT_EQ(nah->frist_tage, 7);
  EXPECT_FALSE(erkenne("Bei Zahlung innerhalb von 7 Tagen " + umlaute + umlaute + " 3 % Skonto"));
}

TEST(Skonto, PaymentTargetAndRateInHundredths) {
  EXPECT_EQ(zahlungsziel_aus("30 Tage netto"), 30);
  EXPECT_EQ(zahlungsziel_aus("Payment terms: 45 days"), 45);
  EXPECT_EQ(zahlungsziel_aus("zahlbar sofort innerhalb von 8 Tagen"), 8);
  EXPECT_EQ(zahlungsziel_aus("net 60"), 60);
  EXPECT_EQ(zahlungsziel_aus("net 1.5"), std::nullopt);
  EXPECT_EQ(zahlungsziel_aus("400 Tage netto"), std::nullopt);  // outside 1..365
  EXPECT_EQ(hundertstel(Decimal::from_string("2")), 200);
  EXPECT_EQ(hundertstel(Decimal::from_string("1.255")), 126);  // half up
}

}  // namespace
}  // namespace fendrel::skonto
