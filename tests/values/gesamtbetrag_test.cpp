/*
 * Drives korrigieren with a table of amounts and document text and checks which amounts survive.
 * The repair relies on what is printed: an amount that appears in the text outweighs one that does
 * not. Rows with changed set to false mark the cases where the extraction has to stay as it was.
 */
#include "fendrel/values/gesamtbetrag.hpp"

#include <gtest/gtest.h>

namespace fendrel::gesamtbetrag {
namespace {

using util::Decimal;

std::optional<Decimal> amt(const char* s) {
  if (!s) return std::nullopt;
  return Decimal::from_string(s);
}

// Comparing as text also pins the number of decimals, and "-" stands for a missing amount.
std::string show(const std::optional<Decimal>& d) { return d ? d->to_string() : "-"; }

TEST(Gesamtbetrag, RepairTable) {
  struct Case {
    const char* name;
    const char* net;
    const char* vat;
    const char* gross;
    const char* text;
    bool changed;
    const char* net_after;
    const char* vat_after;
    const char* gross_after;
  };
  // In the first row only 50.00 is printed, while 9.50 and 59.50 are not, so 50.00 becomes the
  // gross and net and VAT are cleared. In the misread digit row 10.00 + 1.90 = 11.90 is printed
  // and 11.80 is not, so only the gross changes. The two part payment rows differ only in
  // "USt-frei", and that tax word alone prevents the change.
  const Case cases[] = {
      {"single total read as net", "50.00", "9.50", "59.50", "Kaffee\nTotal 50.00", true, "-", "-", "50.00"},
      {"percentage printed, no gross", "50.00", "9.50", nullptr, "Total 50.00\nMwSt 19% 7.98", false, "50.00",
       "9.50", "-"},
      {"misread gross digit", "10.00", "1.90", "11.80", "Netto 10.00\nMwSt 1.90\nSumme 11.90", true, "10.00", "1.90",
       "11.90"},
      {"part payments without tax word", "20.00", "180.00", "200.00",
       "Anzahlung 20.00\nRest 180.00\nGesamt 200.00", true, "-", "-", "200.00"},
      {"part payments with USt", "20.00", "180.00", "200.00",
       "Anzahlung 20.00\nRest 180.00\nGesamt 200.00\nUSt-frei", false, "20.00", "180.00", "200.00"},
      {"negative net", "-5.00", nullptr, nullptr, "Total -5.00", false, "-5.00", "-", "-"},
      {"zero net", "0.00", nullptr, nullptr, "Total 0.00", false, "0.00", "-", "-"},
      {"gross printed", "100.00", "19.00", "119.00", "Netto 100.00\nBrutto 119.00", false, "100.00", "19.00",
       "119.00"},
      {"net not printed", "50.00", nullptr, "59.50", "Total 59.50", false, "50.00", "-", "59.50"},
      {"no text", "50.00", nullptr, nullptr, "", false, "50.00", "-", "-"},
      {"VAT printed", "50.00", "9.50", "59.50", "Total 50.00\n9.50", false, "50.00", "9.50", "59.50"},
  };
  for (const auto& c : cases) {
    models::Extraction e;
    e.net_amount = amt(c.net);
    e.vat_amount = amt(c.vat);
    e.gross_amount = amt(c.gross);
    e.vat_rate = "19";
    const auto [out, changed] = korrigieren(e, c.text);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(show(out.net_amount), c.net_after) << c.name;
    EXPECT_EQ(show(out.vat_amount), c.vat_after) << c.name;
    EXPECT_EQ(show(out.gross_amount), c.gross_after) << c.name;
    // Once net and VAT are cleared, a rate has nothing left to refer to. The misread digit row
    // keeps both amounts, so its rate is not checked here.
    if (changed && std::string(c.name) != "misread gross digit") {
      EXPECT_EQ(out.vat_rate, std::nullopt) << c.name;
    }
    if (!changed) {
      EXPECT_EQ(out.vat_rate, "19") << c.name;
    }
  }
}

}  // namespace
}  // namespace fendrel::gesamtbetrag
