// Cash-discount terms read from invoice texts.
#include "fendrel/finance/skonto.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/models.hpp"

namespace fendrel::skonto {
namespace {

using util::Decimal;

// Runs the discount terms code on fixed texts and amounts, without a database. The cases go from
// reading a rate and period out of invoice text, through splitting the deduction by VAT rate and
// settling part payments, to turning a period into bank working days. Most tests are tables: a row
// holds the input and the expected result, and the loop names the row when a check fails. Amounts
// are compared as exact decimals, so a change in rounding or in the order of the shares shows up
// here.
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
      // days first only counts when the text names a discount
      {"Lieferung 10 Tage 2 % Aufschlag", {}, {}, {}, {}},
      {"Lieferung in 10 Tage 2 % Rabatt", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
      {"Rechnung über 119,00 EUR inkl. 19 % MwSt.", {}, {}, {}, {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    auto b = erkenne(f.text);
    // Stops the whole test on a mismatch, because the lines below dereference both optionals.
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
  // Each umlaut takes two bytes in UTF-8, so 60 of them lie within the 90 when counted as
  // characters but beyond it when counted as bytes.
  std::string umlaute;
  for (int i = 0; i < 60; ++i) umlaute += "ä";  // 60 characters, 120 bytes
  auto nah = erkenne("Bei Zahlung innerhalb von 7 Tagen " + umlaute + " 3 % Skonto");
  ASSERT_TRUE(nah);
  EXPECT_EQ(nah->frist_tage, 7);
  // With 120 umlauts the period is out of reach, and a rate without a period or date gives no
  // terms at all, although "3 % Skonto" is still there.
  EXPECT_FALSE(erkenne("Bei Zahlung innerhalb von 7 Tagen " + umlaute + umlaute + " 3 % Skonto"));
}

// Offsets of a text that is not valid UTF-8 count in its sanitized form.
TEST(Skonto, InvalidUtf8BeforeTheClauseIsRead) {
  // The literal is split before the 1 because a hex escape takes in every hex digit that follows
  // it. The zero byte is appended as a string of its own, since a plain literal converted to a
  // string would end there.
  const std::string text = "Za\xe8\xe8" "1\xda\x15\r" + std::string(1, '\0') +
                           "3%\xc4\x85ks\xe8\xe8\xe8\xe8\xe8n 21 Tagen netto, bei Zahlung innerhalb von 7 Tagen 3 % Skonto";
  auto b = erkenne(text);
  ASSERT_TRUE(b);
  // The 21 days also stand before the clause, but the 7 days next to it are its period.
  EXPECT_EQ(b->frist_tage, 7);
  EXPECT_EQ(b->satz, Decimal(3));
}

TEST(Skonto, PaymentTargetAndRateInHundredths) {
  EXPECT_EQ(zahlungsziel_aus("30 Tage netto"), 30);
  EXPECT_EQ(zahlungsziel_aus("Payment terms: 45 days"), 45);
  EXPECT_EQ(zahlungsziel_aus("zahlbar sofort innerhalb von 8 Tagen"), 8);
  EXPECT_EQ(zahlungsziel_aus("net 60"), 60);
  // A decimal number is no day count, so the 1 before the point must not be taken as one day.
  EXPECT_EQ(zahlungsziel_aus("net 1.5"), std::nullopt);
  EXPECT_EQ(zahlungsziel_aus("400 Tage netto"), std::nullopt);  // outside 1..365
  EXPECT_EQ(hundertstel(Decimal::from_string("2")), 200);
  // 1.255 is 125.5 hundredths, which becomes 126.
  EXPECT_EQ(hundertstel(Decimal::from_string("1.255")), 126);  // half up
}

// Looks for wording that rules a discount out. A text that grants one must give false, even though
// it contains the same word "Skonto".
TEST(Skonto, ExplicitExclusion) {
  const std::pair<const char*, bool> faelle[] = {
      {"Zahlbar sofort ohne Abzug", true},        {"ohne jeglichen Abzug", true},
      {"30 Tage rein netto", true},               {"Netto Kasse", true},
      {"Kein Skonto", true},                      {"Skonto wird nicht gewährt.", true},
      {"No cash discount", true},                 {"płatne bez skonta", true},
      {"2 % Skonto innerhalb 10 Tagen", false},   {"ohne  Abzug", false},  // words by single spaces
  };
  for (const auto& [text, erwartet] : faelle) EXPECT_EQ(ohne_skonto(text), erwartet) << text;
}

// Builds one invoice line from its gross amount and its rate as raw text. The rate may carry a
// percent sign, and berechne still has to put "19 %" under "19".
Position zeile(const char* brutto, const char* satz, bool faehig = true) {
  return Position{0, std::nullopt, Decimal::from_string(brutto), satz, faehig};
}

TEST(Skonto, DeductionPerVatRate) {
  // 2 % on 100.00 at 19 % and 50.00 at 7 %
  auto e = berechne(Decimal(2), {zeile("50.00", "7"), zeile("100.00", "19 %")});
  // 2.00 on the lines at 19 % plus 1.00 on those at 7 %, so 147.00 of 150.00 remains payable.
  EXPECT_EQ(e.skonto, Decimal::from_string("3.00"));
  EXPECT_EQ(e.zahlbetrag, Decimal::from_string("147.00"));
  // Net and VAT are sums of the rounded shares: 1.68 + 0.93 = 2.61 and 0.32 + 0.07 = 0.39.
  // Together they give the 3.00 again.
  EXPECT_EQ(e.bemessung, Decimal::from_string("2.61"));
  EXPECT_EQ(e.vorsteuer, Decimal::from_string("0.39"));
  ASSERT_EQ(e.anteile.size(), 2u);
  EXPECT_EQ(e.anteile[0].ust_satz, "19");  // by rate text: "19" before "7"
  // The deduction is a gross amount, so VAT is taken out of it: 2.00 / 1.19 = 1.68, and the
  // remaining 0.32 is the VAT.
  EXPECT_EQ(e.anteile[0].netto, Decimal::from_string("1.68"));
  EXPECT_EQ(e.anteile[0].ust, Decimal::from_string("0.32"));
  EXPECT_EQ(e.anteile[1].netto, Decimal::from_string("0.93"));
  // The text is compared character by character, so key order, spacing and amounts written as
  // strings with two decimals are all fixed.
  EXPECT_EQ(als_json(e),
            R"([{"satz": "19", "brutto": "100.00", "skonto": "2.00", "netto": "1.68", "ust": "0.32"}, )"
            R"({"satz": "7", "brutto": "50.00", "skonto": "1.00", "netto": "0.93", "ust": "0.07"}])");

  // the cent lost by rounding each group goes to the greater rate text on equal gross
  auto r = berechne(Decimal(3), {zeile("10.15", "19"), zeile("10.15", "7")});
  // 3 % of 20.30 is 0.609, so 0.61 in total. Each group alone gives 0.3045, so 0.30, and the two
  // add up to only 0.60. The missing cent goes to "7", whose net is then 0.31 / 1.07 = 0.29.
  EXPECT_EQ(r.skonto, Decimal::from_string("0.61"));
  EXPECT_EQ(r.anteile[0].skonto, Decimal::from_string("0.30"));
  EXPECT_EQ(r.anteile[1].skonto, Decimal::from_string("0.31"));
  EXPECT_EQ(r.anteile[0].netto, Decimal::from_string("0.25"));
  EXPECT_EQ(r.anteile[1].netto, Decimal::from_string("0.29"));

  // a line that is not discountable
  auto n = berechne(Decimal(2), {zeile("100.00", "19"), zeile("20.00", "19", false)});
  // The 20.00 earns no deduction but still has to be paid: 120.00 - 2.00 = 118.00.
  EXPECT_EQ(n.skonto, Decimal::from_string("2.00"));
  EXPECT_EQ(n.zahlbetrag, Decimal::from_string("118.00"));
  EXPECT_EQ(n.nicht_skontofaehig, Decimal::from_string("20.00"));
}

TEST(Skonto, PartialPaymentsSettleProportionally) {
  struct Fall {
    std::vector<Position> zeilen;
    const char* gezahlt;
    const char* beglichen;
    const char* skonto;
    const char* rest;
  };
  const Fall faelle[] = {
      {{zeile("119.00", "19")}, "58.31", "59.50", "1.19", "59.50"},
      {{zeile("100.00", "19"), zeile("20.00", "19", false)}, "60.00", "61.02", "1.02", "58.98"},
      // at or above the payable amount the whole invoice is settled with the full deduction
      {{zeile("119.00", "19")}, "116.62", "119.00", "2.38", "0.00"},
      {{zeile("119.00", "19")}, "119.00", "119.00", "2.38", "0"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.gezahlt);
    auto t = teilzahlung(Decimal(2), f.zeilen, Decimal::from_string(f.gezahlt));
    EXPECT_EQ(t.beglichen, Decimal::from_string(f.beglichen));
    EXPECT_EQ(t.ergebnis.skonto, Decimal::from_string(f.skonto));
    EXPECT_EQ(t.rest, Decimal::from_string(f.rest));
  }
}

TEST(Skonto, AnnualRateCreditNoteAndTexts) {
  // The rate over the days gained, on a year of 360 days: 2 * 360 / (30 - 10) = 36.0.
  EXPECT_EQ(jahreszins(Decimal(2), 30, 10), Decimal::from_string("36.0"));
  EXPECT_EQ(jahreszins(Decimal::from_string("1.5"), 60, 12), Decimal::from_string("11.2"));  // 11.25 half even
  // With no days between discount period and target there is nothing to divide by, so there is no
  // rate. A missing target gives the same result.
  EXPECT_EQ(jahreszins(Decimal(2), 10, 10), std::nullopt);
  EXPECT_EQ(jahreszins(Decimal(2), std::nullopt, 10), std::nullopt);
  EXPECT_EQ(gutschrift_kuerzen(Decimal(2), Decimal(100)), Decimal::from_string("98.00"));
  EXPECT_EQ(prozent_text(Decimal(2)), "2");
  EXPECT_EQ(prozent_text(Decimal::from_string("2.50")), "2,5");
  // Zeros are dropped only behind the decimal point, so 20 must not shrink to 2.
  EXPECT_EQ(prozent_text(Decimal(20)), "20");
  EXPECT_EQ(geld_text(Decimal::from_string("1234.5")), "1.234,50 €");
  // The first pair names its type and so fixes the element type for the plain braces after it. A
  // rate that can't be read becomes an empty text.
  for (auto [roh, satz] : {std::pair{"19 %", "19"}, {"19%", "19"}, {"19.0", "19"}, {"7,50", "7.5"}, {"", ""},
                           {"abc", ""}})
    EXPECT_EQ(satz_text(roh), satz) << roh;
}

// Expects a valid ISO date, since the parse result is dereferenced unchecked.
Datum tag(const char* iso) { return *models::parse_iso_date(iso); }

// The period ends on reference date plus days, whatever day that is. Money has to arrive by the
// last bank working day up to that end, and the transfer goes out two bank working days earlier.
// For the first row, 25 March plus 10 days is 4 April, arrival is due on Thursday 2 April and the
// transfer on 31 March.
TEST(Skonto, DeadlinesOnBankWorkingDaysOfTheRegion) {
  struct Fall {
    const char* region;
    const char* bezug;
    std::int64_t tage;
    const char* ende;
    const char* eingang_bis;
    const char* ueberweisen_bis;
    // Names the weekday or holiday that moved the arrival day, and is empty when the end is itself
    // a working day.
    const char* verschoben;
  };
  const Fall faelle[] = {
      // Saturday 4 April 2026: Good Friday and the weekend are skipped
      {"DE", "2026-03-25", 10, "2026-04-04", "2026-04-02", "2026-03-31", "Samstag"},
      // Epiphany is a holiday in Bavaria only
      {"DE-BY", "2025-12-27", 10, "2026-01-06", "2026-01-05", "2025-12-31", "Heilige Drei Könige"},
      {"DE", "2025-12-27", 10, "2026-01-06", "2026-01-06", "2026-01-02", ""},
      // a period that ends on a working day stays
      {"DE", "2026-03-02", 14, "2026-03-16", "2026-03-16", "2026-03-12", ""},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.region) + " " + f.ende);
    FristAngaben a;
    a.bezug = "rechnung";
    a.bezugsdatum = tag(f.bezug);
    a.heute = tag(f.bezug);
    a.region = f.region;
    // Bedingung is filled by position: rate, days, fixed date, payment target in days.
    auto fr = frist(Bedingung{Decimal(2), f.tage, std::nullopt, std::nullopt}, a);
    ASSERT_TRUE(fr);
    EXPECT_EQ(models::iso_date(fr->ende), f.ende);
    EXPECT_EQ(models::iso_date(fr->eingang_bis), f.eingang_bis);
    EXPECT_EQ(models::iso_date(fr->ueberweisen_bis), f.ueberweisen_bis);
    EXPECT_EQ(fr->verschoben(), f.verschoben);
  }
  FristAngaben a;
  a.bezugsdatum = tag("2026-03-25");
  a.heute = tag("2026-03-30");
  auto fr = frist(Bedingung{Decimal(2), 10, std::nullopt, 30}, a);
  // Days left run to the transfer day, 31 March, not to the end of the period on 4 April, which
  // would give 5.
  EXPECT_EQ(fr->resttage, 1);
  EXPECT_TRUE(fr->warnen);
  EXPECT_FALSE(fr->verstrichen);
  EXPECT_EQ(models::iso_date(*fr->zahlungsziel), "2026-04-24");
  // a fixed date needs no reference date; without either there is no deadline
  a.bezugsdatum.reset();
  EXPECT_EQ(models::iso_date(frist(Bedingung{Decimal(2), std::nullopt, "2026-04-15", std::nullopt}, a)->ende),
            "2026-04-15");
  // A period in days can't be counted without a reference date.
  EXPECT_FALSE(frist(Bedingung{Decimal(2), 10, std::nullopt, std::nullopt}, a));
}

}  // namespace
}  // namespace fendrel::skonto
