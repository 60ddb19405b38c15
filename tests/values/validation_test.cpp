/*
 * Checks the plausibility rules for an extraction and the hints built from their findings.
 * validate_extraction compares header totals, line items, rates, dates and currency and returns a
 * report whose status turns to WARNING only through findings of severity warning, not info. The
 * pruefhinweise tests then condense such findings into a few hints per kind and into an
 * instruction for a second reading. Small builders supply the extractions, and the current day is
 * passed in, so the results do not depend on the clock.
 */
#include "fendrel/values/validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fendrel/values/pruefhinweise.hpp"

namespace fendrel::validation {
namespace {

using namespace std::chrono;
using util::Decimal;

const models::Date TODAY = 2026y / 3 / 10;

Decimal d(const char* s) { return Decimal::from_string(s); }

// Keeps the order of the findings, so comparing the list also pins the order in which the checks
// report.
std::vector<std::string> codes(const models::ValidationReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.code);
  return out;
}

// A receipt without amounts produces no finding, which makes it a neutral starting point for the
// other cases.
models::Extraction receipt() {
  models::Extraction e;
  e.document_type = models::DocumentType::RECEIPT;
  e.document_date = 2026y / 3 / 1;
  return e;
}

// A null argument leaves that amount or rate unset, so a check that needs it can be left out on
// purpose.
models::LineItem item(int64_t pos, const char* net, const char* rate, const char* vat, const char* gross) {
  models::LineItem i;
  i.position = pos;
  if (net) i.net_amount = d(net);
  if (rate) i.vat_rate = rate;
  if (vat) i.vat_amount = d(vat);
  if (gross) i.gross_amount = d(gross);
  return i;
}

TEST(CentDifference, TiesToEven) {
  // The difference is rounded to whole cents before it is compared: 2.5 cents become 2 and 3.5
  // become 4, the even neighbour in both cases.
  EXPECT_EQ(cent_differenz(d("0.025")), 2);
  EXPECT_EQ(cent_differenz(d("0.035")), 4);
  EXPECT_EQ(cent_differenz(d("-0.025")), -2);
  EXPECT_EQ(cent_differenz(d("0.06")), 6);
}

TEST(Validate, HeaderTotals) {
  config::ValidationConfig s;
  auto e = receipt();
  e.net_amount = d("100.00");
  e.vat_amount = d("19.00");
  // 119.00 would be exact; 5 cents off is still accepted, and the 6 cents below are not.
  e.gross_amount = d("119.05");
  EXPECT_EQ(validate_extraction(e, s, TODAY).status, "OK");
  e.gross_amount = d("119.06");
  const auto r = validate_extraction(e, s, TODAY);
  EXPECT_EQ(r.status, "WARNING");
  ASSERT_EQ(codes(r), std::vector<std::string>{"TOTALS_MISMATCH"});
  EXPECT_EQ(r.issues[0].message, "Netto + USt ≠ Brutto (100.00 + 19.00 ≠ 119.06)");
  EXPECT_EQ(r.issues[0].field, "gross_amount");

  e.gross_amount = d("119.00");
  // The totals add up again, so what remains is the rate: 7 % of 100.00 is 7.00 and not 19.00.
  e.vat_rate = "7";
  const auto v = validate_extraction(e, s, TODAY);
  ASSERT_EQ(codes(v), std::vector<std::string>{"VAT_MISMATCH"});
  EXPECT_EQ(v.issues[0].message, "USt 19.00 passt nicht zu Netto 100.00 × 7%");
  // With line items present the header VAT is not checked against the rate.
  e.line_items = {item(1, "100.00", "19", "19.00", "119.00")};
  EXPECT_EQ(validate_extraction(e, s, TODAY).status, "OK");
}

TEST(Validate, LineChecksAndSums) {
  config::ValidationConfig s;
  auto e = receipt();
  // 0.025 off passes the line tolerance of 2 cents; 0.035 does not.
  e.line_items = {item(1, "10.000", "19", "1.925", "11.925"), item(2, "10.000", "19", "1.935", "11.935")};
  const auto r = validate_extraction(e, s, TODAY);
  ASSERT_EQ(codes(r), std::vector<std::string>{"LINE_VAT_MISMATCH"});
  EXPECT_EQ(r.issues[0].line_position, 2);
  EXPECT_EQ(r.issues[0].message, "Position 2: USt passt nicht zu Netto × Satz");

  // Item 1 should come to 10.70 instead of 10.80, and the nets add up to 30.00 against 31.00 in
  // the header. The header itself is consistent, 31.00 + 4.50 = 35.50, which the confirmed case
  // below depends on.
  e.line_items = {item(1, "10.00", "7", "0.70", "10.80"), item(2, "20.00", "19", "3.80", "23.80")};
  e.net_amount = d("31.00");
  e.vat_amount = d("4.50");
  e.gross_amount = d("35.50");
  e.vat_rate = "19";
  const auto m = validate_extraction(e, s, TODAY);
  EXPECT_EQ(codes(m), (std::vector<std::string>{"LINE_TOTALS_MISMATCH", "LINES_NET_SUM_MISMATCH",
                                                "HEADER_RATE_ON_MULTI_RATE"}));
  EXPECT_EQ(m.issues[2].severity, "info");

  // Header confirmed by hand and adding up: the line findings become infos.
  const auto k = validate_extraction(e, s, TODAY, true);
  EXPECT_EQ(k.status, "OK");
  EXPECT_EQ(k.issues.size(), 3u);
  for (const auto& i : k.issues) EXPECT_EQ(i.severity, "info") << i.code;
  // A confirmed header that does not add up decides nothing.
  e.gross_amount = d("40.00");
  const auto n = validate_extraction(e, s, TODAY, true);
  EXPECT_EQ(n.status, "WARNING");
  // The finding about the header totals comes first now and moves this one to index 1.
  EXPECT_EQ(n.issues[1].code, "LINE_TOTALS_MISMATCH");
  EXPECT_EQ(n.issues[1].severity, "warning");
}

TEST(Validate, MultiRateHeaderOnlyInfo) {
  config::ValidationConfig s;
  auto e = receipt();
  e.vat_rate = "19";
  e.line_items = {item(1, "10.00", "7", "0.70", "10.70"), item(2, "20.00", "19", "3.80", "23.80")};
  const auto r = validate_extraction(e, s, TODAY);
  EXPECT_EQ(r.status, "OK");
  EXPECT_EQ(codes(r), std::vector<std::string>{"HEADER_RATE_ON_MULTI_RATE"});
}

TEST(Validate, UnknownRatesOncePerRate) {
  config::ValidationConfig s;
  auto e = receipt();
  // The header and item 1 share this rate, yet it may be reported only once.
  e.vat_rate = "2.85";
  e.line_items = {item(1, nullptr, "2.85", nullptr, nullptr), item(2, nullptr, "10.5", nullptr, nullptr),
                  item(3, nullptr, "19", nullptr, nullptr)};
  const auto r = validate_extraction(e, s, TODAY);
  std::vector<std::string> messages;
  for (const auto& i : r.issues) {
    if (i.code == "UNKNOWN_VAT_RATE") messages.push_back(i.message);
  }
  // Sorted because the test is about which rates are reported, not in which order.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"Unbekannter USt-Satz: 10.5%", "Unbekannter USt-Satz: 2.85%"}));
  // Confirmed header: rate findings from the line items only, when the header rate is known.
  e.vat_rate = "19";
  // 1.00 + 0.19 = 1.19, so the confirmed header adds up and the unknown rates of the items become
  // infos.
  e.net_amount = d("1.00");
  e.vat_amount = d("0.19");
  e.gross_amount = d("1.19");
  for (const auto& i : validate_extraction(e, s, TODAY, true).issues) EXPECT_EQ(i.severity, "info") << i.code;
}

TEST(Validate, BankStatementAmountsAreNoCalculation) {
  config::ValidationConfig s;
  auto e = receipt();
  e.document_type = models::DocumentType::BANK_DOCUMENT;
  // None of these figures fit together, and neither 33 nor 77 is a known rate, so any amount or
  // rate check that ran on a bank document would show up here.
  e.net_amount = d("1.00");
  e.vat_amount = d("5.00");
  e.gross_amount = d("100.00");
  e.vat_rate = "33";
  e.line_items = {item(1, "1", "77", "1", "1")};
  EXPECT_EQ(validate_extraction(e, s, TODAY).issues.size(), 0u);
}

TEST(Validate, DatesCurrencyAndMissingAmounts) {
  config::ValidationConfig s;
  auto e = receipt();
  // One day ahead is tolerated, two days are not.
  e.document_date = year_month_day(sys_days(TODAY) + days(1));
  EXPECT_EQ(validate_extraction(e, s, TODAY).status, "OK");
  e.document_date = year_month_day(sys_days(TODAY) + days(2));
  const auto f = validate_extraction(e, s, TODAY);
  ASSERT_EQ(codes(f), std::vector<std::string>{"DATE_IN_FUTURE"});
  EXPECT_EQ(f.issues[0].message, "Dokumentdatum liegt in der Zukunft: 2026-03-12");

  // One day before the limit of 2015-01-01, with a due date earlier still and a currency outside
  // the allowlist, so three independent findings appear together.
  e.document_date = 2014y / 12 / 31;
  e.payment_due_date = 2014y / 12 / 1;
  e.currency = "SEK";
  const auto o = validate_extraction(e, s, TODAY);
  EXPECT_EQ(codes(o), (std::vector<std::string>{"DATE_TOO_OLD", "DUE_BEFORE_DOCUMENT_DATE", "UNKNOWN_CURRENCY"}));
  EXPECT_EQ(o.issues[0].message, "Dokumentdatum vor 2015-01-01: 2014-12-31");
  EXPECT_EQ(o.issues[2].message, "Währung nicht in der Allowlist: SEK");

  auto r = receipt();
  EXPECT_EQ(validate_extraction(r, s, TODAY).issues.size(), 0u);
  // Only invoices need a gross amount; the receipt above passes without one. A custom type
  // identifier such as EIGEN_INVOICE_X is held to the same rule as the built-in type.
  for (models::DocType t : {models::DocType(models::DocumentType::INCOMING_INVOICE),
                            models::DocType(models::Typkennung("EIGEN_INVOICE_X"))}) {
    r.document_type = t;
    const auto m = validate_extraction(r, s, TODAY);
    ASSERT_EQ(codes(m), std::vector<std::string>{"MISSING_AMOUNTS"});
    EXPECT_EQ(m.issues[0].message, "Rechnung ohne erkannten Bruttobetrag");
  }
}

TEST(Pruefhinweise, GroupedPerKind) {
  using pruefhinweise::Hinweis;
  auto issue = [](const char* code, const char* field, const char* severity = "warning") {
    models::ValidationIssue i;
    i.code = code;
    i.field = field;
    i.severity = severity;
    return i;
  };
  EXPECT_EQ(pruefhinweise::hinweise({issue("DUE_BEFORE_DOCUMENT_DATE", "payment_due_date")}),
            std::vector<Hinweis>{(Hinweis{"datum", "payment_due_date"})});
  // Two date findings merge into one hint, which points to the field of the first.
  EXPECT_EQ(pruefhinweise::hinweise({issue("DATE_TOO_OLD", "document_date"),
                                     issue("DUE_BEFORE_DOCUMENT_DATE", "payment_due_date")}),
            std::vector<Hinweis>{(Hinweis{"datum", "document_date"})});
  // Infos never turn into a hint.
  EXPECT_TRUE(pruefhinweise::hinweise({issue("HEADER_RATE_ON_MULTI_RATE", "vat_rate", "info"),
                                       issue("NOT_IN_TEXT", "gross_amount", "info")})
                  .empty());
  // The hints have an order of their own: betraege comes first although its findings were reported
  // last, and both of those share one entry.
  EXPECT_EQ(pruefhinweise::hinweise({issue("MISSING_AMOUNTS", "gross_amount"), issue("UNKNOWN_CURRENCY", "currency"),
                                     issue("TOTALS_MISMATCH", "gross_amount"),
                                     issue("LINE_VAT_MISMATCH", "vat_amount")}),
            (std::vector<Hinweis>{{"betraege", "gross_amount"}, {"betrag_fehlt", "gross_amount"},
                                  {"waehrung", "currency"}}));
}

TEST(Pruefhinweise, SecondReadingHint) {
  config::ValidationConfig s;
  auto e = receipt();
  e.vat_rate = "2.85";
  e.line_items = {item(1, nullptr, "10.5", nullptr, nullptr)};
  e.net_amount = d("1.00");
  e.vat_amount = d("1.00");
  e.gross_amount = d("5.00");
  const auto r = validate_extraction(e, s, TODAY);
  // The three are the totals, 1.00 + 1.00 against 5.00, and the two unknown rates 2.85 and 10.5.
  // The header VAT is not checked against its rate because a line item is present.
  EXPECT_EQ(pruefhinweise::betraege_falsch(r), 3);
  const std::string hint = pruefhinweise::nachlese_hinweis(r);
  EXPECT_EQ(hint.rfind("IMPORTANT: A previous reading of this document did not add up", 0), 0u);
  // The rates make up the last line, so cutting after the final line break isolates them.
  const std::string last = hint.substr(hint.rfind('\n') + 1);
  EXPECT_EQ(last, "- These values were wrongly read as VAT rates: 10.5%, 2.85%.");
  // Five breaks make six lines: the fixed five plus the one about the rates.
  EXPECT_EQ(std::count(hint.begin(), hint.end(), '\n'), 5);
  // Without rate findings the hint has five lines and no numbers from the findings.
  const std::string plain = pruefhinweise::nachlese_hinweis(models::ValidationReport{"WARNING", {}});
  EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 4);
  EXPECT_EQ(plain.find("wrongly"), std::string::npos);
}

}  // namespace
}  // namespace fendrel::validation
