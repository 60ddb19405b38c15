/*
 * Checks that values extracted from a document can be found again in its text. An amount is looked
 * up among digit strings collected from the text beforehand, while an identifier is compared with
 * the text itself and may differ slightly. Both searches feed one result that maps check names to
 * true or false and carries a hard-fail flag. From that result the failed text searches become
 * messages for the user.
 */
#include "fendrel/values/verify.hpp"

#include <gtest/gtest.h>

namespace fendrel::verify {
namespace {

using util::Decimal;

TEST(DigitTokens, RunsAndSpacePieces) {
  const auto tokens = digit_tokens("TOTAL 57.30 0.00 57.30\nTel.\t0172 / 55");
  // Dots and spaces within a line drop out of a run, so "57.30 0.00 57.30" joins to 57300005730.
  // The pieces between the spaces, 5730 and 000, are tokens of their own as well.
  for (const char* t : {"57300005730", "5730", "000", "0172", "55"}) EXPECT_TRUE(tokens.count(t)) << t;
  // Runs never cross a line break or a tab.
  EXPECT_FALSE(tokens.count("57300005730172"));
  EXPECT_TRUE(digit_tokens("").empty());
}

TEST(AmountInText, FormsAndSeparators) {
  struct Case {
    const char* text;
    const char* amount;
    bool found;
  };
  // A whole amount is also found without its cents, as "12,-" for 12.00 shows. "12,5" offers the
  // digits 125, which are not the 1250 of 12.50.
  const Case cases[] = {
      {"TOTAL 57.30 0.00 57.30", "57.30", true},
      {"Summe 12,- EUR", "12.00", true},
      {"Summe 12,5", "12.50", false},
      {"Summe 1.234,56", "1234.56", true},
      {"Summe 1 234,56", "1234.56", true},
      {"Summe 1'234.56", "1234.56", true},
      {"Summe 1234,56", "1234.56", true},
      {"Storno -19,99", "-19.99", true},
      {"MwSt 0", "0", true},
      {"0,05 Rundung", "0.05", true},
      {"Gesamt 10,00", "10.004", true},  // brought to cents first
      {"Gesamt 10,00", "10.01", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(amount_in_text(Decimal::from_string(c.amount), digit_tokens(c.text)), c.found)
        << c.text << " / " << c.amount;
  }
  // More digits than exact decimal arithmetic holds: never found, never raises.
  const auto tokens = digit_tokens("1");
  // 2 to the power of 120 already has 37 digits.
  EXPECT_FALSE(amount_in_text(Decimal::from_parts(static_cast<__int128>(1) << 120, 0), tokens));
}

TEST(IdentifierInText, ExactAndOneMisread) {
  const char* text = "Rechnungsnummer RE 2026 0042 vom 05.03.2026";
  EXPECT_TRUE(identifier_in_text("RE-2026/0042", text));
  // One letter O read for a zero is tolerated in this long identifier; two of them, as in the next
  // check, are not.
  EXPECT_TRUE(identifier_in_text("RE-2026/0O42", text));
  EXPECT_FALSE(identifier_in_text("RE-2026/OO42", text));
  // Five characters after reduction need the exact substring.
  EXPECT_TRUE(identifier_in_text("RE-0042", "Nr RE0042"));
  EXPECT_FALSE(identifier_in_text("A-1234", "Nr A1235"));
  // An identifier of Greek letters is not found even in identical text.
  EXPECT_FALSE(identifier_in_text("Ωμέγα", "Ωμέγα"));
  EXPECT_FALSE(identifier_in_text("", "abc"));
}

TEST(VerifyExtraction, ChecksHardFailAndIssues) {
  models::Extraction e;
  e.gross_amount = Decimal::from_string("57.30");
  // Net and VAT add up to the gross (48.15 + 9.15 = 57.30), yet both checks fail because neither
  // amount is printed.
  e.net_amount = Decimal::from_string("48.15");
  e.vat_amount = Decimal::from_string("9.15");
  e.invoice_number = "R-777777";
  e.iban = "DE89370400440532013001";  // wrong check digits, but printed
  const char* text = "TOTAL 57.30 0.00 57.30\nIBAN DE89 3704 0044 0532 0130 01";
  const auto r = verify_extraction(e, text);
  EXPECT_TRUE(r.checks.at("gross_amount"));
  EXPECT_FALSE(r.checks.at("net_amount"));
  EXPECT_FALSE(r.checks.at("vat_amount"));
  EXPECT_FALSE(r.checks.at("invoice_number"));
  EXPECT_TRUE(r.checks.at("iban_in_text"));
  EXPECT_FALSE(r.checks.at("iban_checksum"));
  EXPECT_TRUE(r.hard_fail);  // the invoice number is missing

  const auto issues = not_in_text_issues(r);
  // Four checks are false but three issues come out: the IBAN checksum says nothing about the
  // text.
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0].field, "net_amount");
  EXPECT_EQ(issues[0].message, "Netto nicht im Belegtext gefunden");
  EXPECT_EQ(issues[1].message, "Umsatzsteuer nicht im Belegtext gefunden");
  EXPECT_EQ(issues[2].field, "invoice_number");
  EXPECT_EQ(issues[2].message, "Rechnungsnummer nicht im Belegtext gefunden");
  for (const auto& i : issues) {
    EXPECT_EQ(i.code, "NOT_IN_TEXT");
    EXPECT_EQ(i.severity, "info");
  }
}

TEST(VerifyExtraction, NothingToCheck) {
  models::Extraction e;
  const auto r = verify_extraction(e, "Text");
  EXPECT_TRUE(r.checks.empty());
  EXPECT_FALSE(r.hard_fail);
  // Only the gross and the invoice number fail hard.
  e.net_amount = Decimal(99);
  e.iban = "DE00";
  EXPECT_FALSE(verify_extraction(e, "Text").hard_fail);
  // The number is printed exactly like this, but it cannot be matched, so it still fails hard.
  e.invoice_number = "Ωμέγα";
  EXPECT_TRUE(verify_extraction(e, "Ωμέγα").hard_fail);
}

}  // namespace
}  // namespace fendrel::verify
