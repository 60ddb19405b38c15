/*
 * Tests the reverse charge rule in two stages. erkenne looks for the wording in the document text,
 * and anwenden uses that result to fill in amounts that follow from it, since net and gross are
 * equal when no VAT is charged. The second test starts from one extraction and varies which
 * amounts are present, because these decide whether anything is filled and whether a reason is
 * returned.
 */
#include "fendrel/values/steuerregel.hpp"

#include <gtest/gtest.h>

#include "fendrel/values/validation.hpp"

namespace fendrel::steuerregel {
namespace {

using util::Decimal;

TEST(Steuerregel, Wording) {
  // The spellings cover hyphens, missing spaces, capitals, and umlauts or Polish letters written
  // without their marks, as text recognition often delivers them.
  for (const char* text : {"Reverse Charge", "reverse-charge", "ReverseCharge",
                           "Steuerschuldnerschaft des Leistungsempfängers",
                           "STEUERSCHULDNERSCHAFT DES LEISTUNGSEMPFAENGERS",
                           "Die Umsatzsteuer schuldet der Leistungsempfanger.", "§ 13b UStG", "gemäß §13 b",
                           "nach 13b   UStG", "VAT to be accounted for by the recipient",
                           "VAT is to be accounted for by the customer",
                           "The customer is liable to account for the VAT", "recipient is liable for vat",
                           "Art. 196 MwSt-SystRL", "Article 194, of the VAT Directive",
                           "Artikel 196 der Mehrwertsteuer-Systemrichtlinie", "Odwrotne obciążenie",
                           "odwrotne obciazenie"}) {
    EXPECT_EQ(erkenne(text), "REVERSE_CHARGE") << text;
  }
  // A bare "13b" may be a house or invoice number, so it needs a paragraph sign or the name of the
  // law beside it.
  for (const char* text : {"13b", "Rechnung 13b", "Art. 19 Richtlinie", "reverse the charge", ""}) {
    EXPECT_EQ(erkenne(text), std::nullopt) << text;
  }
}

TEST(Steuerregel, Anwenden) {
  const char* text = "Rechnung\nSteuerschuldnerschaft des Leistungsempfängers\nNetto 1.000,00";
  models::Extraction e{.document_type = models::DocumentType::INCOMING_INVOICE};
  e.document_date = std::chrono::year_month_day{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1)};
  e.net_amount = Decimal::from_string("1000.00");

  auto [filled, reason] = anwenden(e, text);
  EXPECT_EQ(reason, "REVERSE_CHARGE");
  // Only the net was given, so the gross takes the same value, with a VAT of zero and a rate of
  // "0".
  EXPECT_EQ(filled.gross_amount->to_string(), "1000.00");
  EXPECT_TRUE(filled.vat_amount->is_zero());
  EXPECT_EQ(filled.vat_rate, "0");
  config::ValidationConfig settings;
  // The filled amounts must also satisfy the arithmetic checks: 1000.00 + 0 = 1000.00.
  EXPECT_EQ(validation::validate_extraction(filled, settings, filled.document_date).issues.size(), 0u);

  // Gross only: the net is filled, an existing rate stays.
  models::Extraction g;
  g.gross_amount = Decimal::from_string("500.00");
  g.vat_rate = "19";
  auto [from_gross, r2] = anwenden(g, text);
  EXPECT_EQ(r2, "REVERSE_CHARGE");
  EXPECT_EQ(from_gross.net_amount->to_string(), "500.00");
  EXPECT_EQ(from_gross.vat_rate, "19");

  // A VAT on the invoice: nothing changes and no reason.
  auto with_vat = e;
  // A VAT amount contradicts the wording, so the printed figure wins and the reason stays empty.
  with_vat.vat_amount = Decimal::from_string("190.00");
  auto [same, r3] = anwenden(with_vat, text);
  EXPECT_EQ(r3, std::nullopt);
  EXPECT_EQ(same.gross_amount, std::nullopt);

  // Net and gross both present: unchanged, but the reason is given.
  auto both = e;
  // With neither amount missing there is nothing to derive, so even the VAT stays empty.
  both.gross_amount = Decimal::from_string("1000.00");
  auto [unchanged, r4] = anwenden(both, text);
  EXPECT_EQ(r4, "REVERSE_CHARGE");
  EXPECT_EQ(unchanged.vat_amount, std::nullopt);

  // Without the wording nothing happens.
  auto [plain, r5] = anwenden(e, "Rechnung\nNetto 1.000,00");
  EXPECT_EQ(r5, std::nullopt);
  EXPECT_EQ(plain.gross_amount, std::nullopt);
}

}  // namespace
}  // namespace fendrel::steuerregel
