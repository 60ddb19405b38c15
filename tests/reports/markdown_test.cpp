// Money and date texts, and the per-type totals behind the status figures.
#include "fendrel/reports/markdown.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "db/repo_fixture.hpp"
#include "fendrel/reports/queries.hpp"

namespace fendrel::reports {
namespace {

// The sign stands before the digits, dots group the thousands and a comma parts the cents, so
// -123456 becomes -1.234,56 €. CHF and SEK are shown by their code instead of a symbol, and a
// missing amount gives an empty text, not 0,00 €.
TEST(Geldtext, GermanGroupingSignAndSymbol) {
  struct Fall {
    std::optional<std::int64_t> cents;
    const char* waehrung;
    const char* text;
  };
  const Fall faelle[] = {
      {5, "EUR", "0,05 €"},          {-5, "EUR", "-0,05 €"},           {-123456, "EUR", "-1.234,56 €"},
      {0, "EUR", "0,00 €"},          {100000000, "EUR", "1.000.000,00 €"}, {1999, "PLN", "19,99 zł"},
      {1999, "USD", "19,99 $"},      {1999, "GBP", "19,99 £"},        {1999, "CHF", "19,99 CHF"},
      {1999, "SEK", "19,99 SEK"},    {std::nullopt, "EUR", ""},
  };
  for (const auto& f : faelle) EXPECT_EQ(fmt_cents(f.cents, f.waehrung), f.text) << f.text;
  // Never fails for an integer, the most negative one included.
  EXPECT_EQ(fmt_cents(std::numeric_limits<std::int64_t>::min()), "-92.233.720.368.547.758,08 €");
}

// Only a full year-month-day date is turned round. A bare month such as 2026-08 stays as it is,
// like free text and the empty string.
TEST(Datumstext, IsoBecomesGermanAndOtherTextStays) {
  EXPECT_EQ(fmt_date("2026-08-15"), "15.08.2026");
  EXPECT_EQ(fmt_date(""), "");
  EXPECT_EQ(fmt_date("August 2026"), "August 2026");
  EXPECT_EQ(fmt_date("2026-08"), "2026-08");
}

class Summen : public db::testing::RepoTest {};

TEST_F(Summen, OnlyProcessedBusinessOriginalsInTheCurrencyAndPeriod) {
  auto e = extraktion("Muster GmbH", "2026-08-15", "119.00");
  e.net_amount = util::Decimal::from_string("100.00");
  e.vat_amount = util::Decimal::from_string("19.00");
  auto a = mit_extraktion("a.pdf", e);
  auto ohne_netto = extraktion("Muster GmbH", "2026-09-01", "50.00");
  auto b = mit_extraktion("b.pdf", ohne_netto);
  auto dup = mit_extraktion("c.pdf", e);
  auto privat = mit_extraktion("d.pdf", e);
  auto offen = mit_extraktion("e.pdf", e);
  auto usd = e;
  usd.currency = "USD";
  auto f = mit_extraktion("f.pdf", usd);
  // The document e.pdf is not in this list, so it keeps the status it was stored with and must not
  // count.
  conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id IN (?, ?, ?, ?, ?)", {a, b, dup, privat, f});
  conn.execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {a, dup});
  conn.execute("UPDATE documents SET nutzung = 'privat' WHERE id = ?", {privat});
  conn.commit();
  (void)offen;

  auto alle = totals_by_type(conn);
  ASSERT_EQ(alle.size(), 1u);
  // Only a.pdf and b.pdf remain: 11900 + 5000 = 16900 cents gross. Net and VAT come from a.pdf
  // alone, and ohne_netto counts b.pdf, whose net amount is missing.
  const auto& s = alle.at("INCOMING_INVOICE");
  EXPECT_EQ(s.count, 2);
  EXPECT_EQ(s.gross_cents, 16900);
  EXPECT_EQ(s.net_cents, 10000);
  EXPECT_EQ(s.vat_cents, 1900);
  EXPECT_EQ(s.ohne_netto, 1);

  EXPECT_EQ(totals_by_type(conn, "2026-08").at("INCOMING_INVOICE").count, 1);
  EXPECT_EQ(totals_by_type(conn, "2026-Q3").at("INCOMING_INVOICE").count, 2);
  // A period without a matching document gives an empty map, not an entry with zeros.
  EXPECT_TRUE(totals_by_type(conn, "2026-Q4").empty());
  EXPECT_EQ(totals_by_type(conn, std::nullopt, "USD").at("INCOMING_INVOICE").count, 1);
  // The date lies between 15 August and 1 September, so it parts the two EUR documents.
  EXPECT_EQ(totals_by_type(conn, std::nullopt, "EUR", "2026-08-20").at("INCOMING_INVOICE").count, 1);
  // A quarter beyond 4 or a month without its leading zero is refused, so a typing error can't
  // pass for a period without documents.
  EXPECT_THROW(totals_by_type(conn, "2026-Q5"), ZeitraumFehler);
  EXPECT_THROW(totals_by_type(conn, "2026-8"), ZeitraumFehler);
}

}  // namespace
}  // namespace fendrel::reports
