/*
 * Covers receipts that carry more than one VAT rate. aus_text reads shares of net, VAT and gross
 * per rate from the printed text, and korrigieren applies them to an extraction when they add up
 * to its gross total. Shares entered by hand go through pruefe, and als_json and aus_json convert
 * them to and from the stored form. Amounts inside a share are whole cents, while those of the
 * extraction are decimals.
 */
#include "fendrel/values/steueranteile.hpp"

#include <gtest/gtest.h>

#include "fendrel/values/validation.hpp"

namespace fendrel::steueranteile {
namespace {

using util::Decimal;

// The letter at the end of an item line points to the table row with the same code, which is how
// an item gets its rate.
const char* TABLE_RECEIPT =
    "Kaffee 3,50 B\n"
    "Sandwich 20,00 A\n"
    "Kuchen 7,20 B\n"
    "SUMME EUR 34,50\n"
    "Steuer % Netto Steuer Brutto\n"
    "A 19,00% 20,00 3,80 23,80\n"
    "B 7,00% 10,00 0,70 10,70\n";

models::LineItem item(int64_t pos, const char* description, const char* gross) {
  models::LineItem i;
  i.position = pos;
  i.description = description;
  if (gross) i.gross_amount = Decimal::from_string(gross);
  return i;
}

TEST(Steueranteile, TableRowsApplied) {
  const auto shares = aus_text(TABLE_RECEIPT);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0], (Anteil{"19", 2000, 380, 2380, "A"}));
  EXPECT_EQ(shares[1], (Anteil{"7", 1000, 70, 1070, "B"}));

  models::Extraction e;
  e.gross_amount = Decimal::from_string("34.50");
  e.vat_rate = "19";
  // The items cover a match by name and amount, one without any matching line, and one without an
  // amount.
  e.line_items = {item(1, "Kaffee", "3.50"), item(2, "Sandwich", "20.00"), item(3, "Unbekannt", "9.99"),
                  item(4, "Kuchen", nullptr)};
  auto [out, applied] = korrigieren(e, TABLE_RECEIPT);
  ASSERT_EQ(applied.size(), 2u);
  // The header is the sum of both shares: 20.00 + 10.00 net and 3.80 + 0.70 VAT. A single header
  // rate would be wrong for two rates, so it is cleared.
  EXPECT_EQ(out.net_amount->to_string(), "30.00");
  EXPECT_EQ(out.vat_amount->to_string(), "4.50");
  EXPECT_EQ(out.gross_amount->to_string(), "34.50");
  EXPECT_EQ(out.vat_rate, std::nullopt);
  const auto& kaffee = out.line_items[0];
  EXPECT_EQ(kaffee.vat_rate, "7");
  // The item amount is taken as gross and split by its rate: 3.50 / 1.07 gives 3.27 net, and the
  // remaining 0.23 is VAT, so both parts add up to the gross again.
  EXPECT_EQ(kaffee.net_amount->to_string(), "3.27");
  EXPECT_EQ(kaffee.vat_amount->to_string(), "0.23");
  EXPECT_EQ(out.line_items[1].vat_rate, "19");
  EXPECT_EQ(out.line_items[1].net_amount->to_string(), "16.81");
  EXPECT_EQ(out.line_items[2].vat_rate, std::nullopt);  // no line with its amount
  EXPECT_EQ(out.line_items[3].vat_rate, "7");           // no amount: only the rate
  EXPECT_EQ(out.line_items[3].net_amount, std::nullopt);

  // The two-rate receipt then passes the arithmetic checks.
  config::ValidationConfig settings;
  out.document_type = models::DocumentType::RECEIPT;
  EXPECT_EQ(validation::validate_extraction(out, settings, std::chrono::year_month_day{}).issues.size(), 0u);

  // A total 3 cents off the shares changes nothing.
  e.gross_amount = Decimal::from_string("34.53");
  auto [same, none] = korrigieren(e, TABLE_RECEIPT);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same.vat_rate, "19");
  EXPECT_EQ(same.net_amount, std::nullopt);
}

TEST(Steueranteile, NetAndTaxLinesWinOverTable) {
  const char* text =
      "Netto(1) EUR 40,00\n"
      "+ 19,0% MwSt: 7,60\n"
      "Netto(2) EUR 10,00\n"
      "\n"
      "+ 7,0% MwSt: 0,70\n"
      "C 5,00% 100,00 5,00 105,00\n"
      "Netto(1) EUR 40,00\n"
      "+ 19,0% MwSt: 7,60\n";
  const auto shares = aus_text(text);
  ASSERT_EQ(shares.size(), 2u);  // the repeated block counts once, the table row not at all
  // The text prints no gross here, so it is computed as 40.00 + 7.60. The number in brackets
  // becomes the code.
  EXPECT_EQ(shares[0], (Anteil{"19", 4000, 760, 4760, "1"}));
  EXPECT_EQ(shares[1], (Anteil{"7", 1000, 70, 1070, "2"}));
}

TEST(Steueranteile, RejectedShares) {
  // A VAT 2 cents off its rate drops the share; one rate left applies nothing.
  const char* text =
      "A 19,00% 20,00 3,82 23,82\n"
      "B 7,00% 10,00 0,70 10,70\n";
  EXPECT_EQ(aus_text(text).size(), 1u);
  models::Extraction e;
  // 34.52 is the sum of both printed grosses, so the total is not what stops the change.
  e.gross_amount = Decimal::from_string("34.52");
  EXPECT_TRUE(korrigieren(e, text).second.empty());
  // Net + VAT must give the gross of the row.
  EXPECT_TRUE(aus_text("A 19,00% 20,00 3,80 23,90\n").empty());
  // A single rate stores no shares.
  e.gross_amount = Decimal::from_string("10.70");
  EXPECT_TRUE(korrigieren(e, "B 7,00% 10,00 0,70 10,70\n").second.empty());
  // "Netto 40,00" carries no code: its 4 is not read as one (which would make the net 0,00).
  const auto plain = aus_text("Netto 40,00\n0% MwSt 0,00\n");
  EXPECT_TRUE(plain.empty());
  // A row without code is read with its full two-digit rate.
  const auto rows = aus_text("19,00% 20,00 3,80 23,80\n7% 1.000,00 70,00 1.070,00\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Anteil{"19", 2000, 380, 2380, ""}));
  EXPECT_EQ(rows[1], (Anteil{"7", 100000, 7000, 107000, ""}));
}

TEST(Steueranteile, SteuerPasst) {
  // Amounts are in cents, and the VAT may be one cent away from the rounded result to allow for
  // rounding on the receipt.
  EXPECT_TRUE(steuer_passt(2000, 380, "19"));
  EXPECT_TRUE(steuer_passt(2000, 381, "19"));
  EXPECT_FALSE(steuer_passt(2000, 382, "19"));
  EXPECT_TRUE(steuer_passt(1050, 58, "5.5"));  // 57.75 -> 58, half away from zero
  EXPECT_FALSE(steuer_passt(2000, 380, "kein"));
}

TEST(Steueranteile, PruefeManualShares) {
  // Manual input is read leniently: a rate may be text with a percent sign or a number, and cents
  // may arrive as a string of digits.
  const auto ok = pruefe(util::Json::parse(R"([{"satz": "19 %", "netto": 2000, "ust": 380, "brutto": 2380},
                                               {"satz": 7, "netto": "1000", "ust": 70, "brutto": 1070}])"));
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0], (Anteil{"19", 2000, 380, 2380, ""}));
  EXPECT_EQ(ok[1].satz, "7");

  try {
    // All problems are collected into one exception, with the repeated rate named first. Row 2
    // fails because 100 + 19 is not 200, and row 4 because 7 % of 1000 is 70. Row 3 lacks its net,
    // and its 7 % is not reported as a repeat of row 4.
    pruefe(util::Json::parse(R"([{"satz": "19", "netto": 2000, "ust": 380, "brutto": 2380},
                                 {"satz": "19", "netto": 100, "ust": 19, "brutto": 200},
                                 {"satz": "7", "ust": 70, "brutto": 1070},
                                 {"satz": "7", "netto": 1000, "ust": 90, "brutto": 1090}])"));
    FAIL() << "no error";
  } catch (const AnteilFehler& e) {
    EXPECT_STREQ(e.what(),
                 "Der Satz 19 % steht zweimal da. Zeile 2: Netto und USt ergeben nicht das Brutto. "
                 "Zeile 3 ist unvollständig. Zeile 4: Bei 7 % passt die USt nicht zum Netto.");
  }
  EXPECT_THROW(pruefe(util::Json::parse(R"([{"satz": "kein", "netto": 1, "ust": 0, "brutto": 1}])")), AnteilFehler);
  // Cents must be whole numbers, so a fraction is refused, and so is a boolean in the next check.
  EXPECT_THROW(pruefe(util::Json::parse(R"([{"satz": "7", "netto": 1.5, "ust": 0, "brutto": 1}])")), AnteilFehler);
  EXPECT_THROW(pruefe(util::Json::parse(R"([{"satz": "7", "netto": true, "ust": 0, "brutto": 1}])")), AnteilFehler);
}

TEST(Steueranteile, StoredForm) {
  const std::vector<Anteil> shares = {{"19", 2000, 380, 2380, "A"}, {"5.5", 1000, 55, 1055, ""}};
  const auto text = als_json(shares);
  ASSERT_TRUE(text);
  // The text is compared exactly, including the spaces after colons and commas and the key order.
  // The code letter is not stored, so it comes back empty below.
  EXPECT_EQ(*text, R"([{"satz": "19", "netto": 2000, "ust": 380, "brutto": 2380}, )"
                   R"({"satz": "5.5", "netto": 1000, "ust": 55, "brutto": 1055}])");
  EXPECT_EQ(als_json({}), std::nullopt);
  const auto back = aus_json(*text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], (Anteil{"19", 2000, 380, 2380, ""}));
  // Unreadable or wrongly shaped stored text reads as no shares instead of throwing.
  for (const char* bad : {"", "kein json", "{\"satz\": 1}", "[1, 2]", "null"}) EXPECT_TRUE(aus_json(bad).empty()) << bad;
}

}  // namespace
}  // namespace fendrel::steueranteile
