/*
 * Pins how raw text from a document becomes typed values: amounts, currencies, dates, VAT rates,
 * IBANs, countries and cleaned strings. Most tests are tables of input and expected result, where
 * unreadable input yields an empty optional or a default instead of an error. The
 * normalize_extraction test then sends a whole raw extraction through these rules and checks the
 * line items and header sums built from it.
 */
#include "fendrel/values/normalize.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fendrel::normalize {
namespace {

using namespace std::chrono;

// Compares through to_string, so the table also fixes the scale: "0,500" must stay 0.500 and not
// shrink to 0.5.
std::string amount_text(std::string_view input) {
  auto d = parse_amount(input);
  return d ? d->to_string() : "none";
}

TEST(ParseAmount, Notations) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // With both separators present the last one is the decimal mark. A single separator followed by
  // three digits groups thousands, so "1.234" is 1234, unless a lone zero or four digits stand
  // before it: "0,500" is 0.500 and "1234.567" keeps its fraction. Up to 15 digits are accepted
  // and 16 are refused, but leading zeros do not count towards that limit.
  const Case cases[] = {
      {"1.234,56", "1234.56"}, {"1,234.56", "1234.56"}, {"1 234,56", "1234.56"},
      {"1'234.56", "1234.56"}, {"(12,50)", "-12.50"},   {"1.234", "1234"},
      {"12,500", "12500"},     {"0,500", "0.500"},      {"1.234.567", "1234567"},
      {"12,5", "12.5"},        {"12,", "12"},           {"€ 1.299,00", "1299.00"},
      {"12,50-", "12.50"},     {"-12,50", "-12.50"},    {"(1.234,00)", "-1234.00"},
      {"12,50 (EUR)", "-12.50"}, {"12,50EUR", "none"},  {"12,50 EUR", "12.50"},
      {"€12,50", "12.50"},     {"12,50 zł", "12.50"},   {"12 Kč", "none"},
      {"ca. 12,50", "none"},   {"0.500", "0.500"},      {".500", "0.500"},
      {"1.500", "1500"},       {"1.5", "1.5"},          {"1234.567", "1234.567"},
      {"1\u00a0234,56", "1234.56"}, {"Fr. 12.50", "12.50"}, {"USD. 3.00", "3.00"},
      {"", "none"},            {"-", "none"},           {"L12345", "none"},
      {"123456789012345", "123456789012345"}, {"1234567890123456", "none"},
      {"0000000000000000001", "1"}, {"12,34,56", "123456"}, {"١٢٫٥", "125"},
      {"١٢,٥", "12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(amount_text(c.input), c.expected) << c.input;
  EXPECT_EQ(parse_amount(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(parse_decimal(std::optional<std::string>("2")), util::Decimal(2));
}

TEST(ParseCurrency, TableCodesAndDefault) {
  // A three-letter code passes through even when it is not a real currency, as ABC shows. Unknown
  // words such as "Schweizer Franken" fall back to the default.
  const std::pair<const char*, const char*> cases[] = {
      {"SEK", "SEK"}, {"ABC", "ABC"}, {"Schweizer Franken", "EUR"}, {"Fr.", "CHF"}, {"LCY", "EUR"},
      {"€", "EUR"},   {"US$", "USD"}, {"zł", "PLN"},               {" eur ", "EUR"}, {"", "EUR"},
      {"руб.", "RUB"}, {"Euro", "EUR"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_currency(in), out) << in;
  // LCY counts as no currency, so the caller's default is used, just as for a missing value.
  EXPECT_EQ(parse_currency("lcy", "PLN"), "PLN");
  EXPECT_EQ(parse_currency(std::optional<std::string>(), "CHF"), "CHF");
}

TEST(ParseDate, PatternsInOrder) {
  struct Case {
    const char* input;
    std::optional<year_month_day> expected;
  };
  // Numeric dates are read day first, so "03/04/2026" is 3 April. Month first is tried only where
  // day first is impossible, as in "04/13/2026". An impossible date ends the search: "31.02.2026
  // und 01.03.2026" gives nothing rather than the second date, so a misread day does not silently
  // turn into another one.
  const Case cases[] = {
      {"03/04/2026", 2026y / 4 / 3},
      {"04/13/2026", 2026y / 4 / 13},
      {"13.25.2026", std::nullopt},
      {"31.02.2026", std::nullopt},
      {"31.02.2026 und 01.03.2026", std::nullopt},
      {"05.03.26", 2026y / 3 / 5},
      {"Rechnung vom 2026-01-05 über 12 Euro", 2026y / 1 / 5},
      {"2026-01-05T10:00", std::nullopt},
      {"2026/1/5", 2026y / 1 / 5},
      {"2026.01-05", 2026y / 1 / 5},
      {"Dienstag, 5. Mai 2026", 2026y / 5 / 5},
      {"5 juil. 2026", 2026y / 7 / 5},
      {"5 jui 2026", std::nullopt},
      {"1er janvier 2026", 2026y / 1 / 1},
      {"5 de enero de 2026", 2026y / 1 / 5},
      {"5 мая 2026", 2026y / 5 / 5},
      {"March 5, 2026", 2026y / 3 / 5},
      {"Sept. 30 2026", 2026y / 9 / 30},
      {"12. Dez. 2025", 2025y / 12 / 12},
      {"3 févr. 2026", 2026y / 2 / 3},
      {"3 Marz 2026", 2026y / 3 / 3},
      {"30. Februar 2026", std::nullopt},
      {"Foo 5, 2026", std::nullopt},
      {"", std::nullopt},
      {"kein Datum", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_string(c.input), c.expected) << c.input;
}

TEST(ParseDate, AbbreviationTable) {
  // Zero means no month. "jui" could be juin or juillet, so it is left undecided, while "JUIN" is
  // clear and case does not matter.
  EXPECT_EQ(month_of_word("jui"), 0);
  EXPECT_EQ(month_of_word("JUIN"), 6);
  EXPECT_EQ(month_of_word("sep"), 9);
  EXPECT_EQ(month_of_word("Dez."), 12);
  EXPECT_EQ(month_of_word("paź"), 10);
  EXPECT_EQ(month_of_word("ab"), 0);
}

TEST(ParseVatRate, FirstNumberWins) {
  // The result has one spelling per rate: a decimal point, no padding zeros and no percent sign,
  // so "7,70 %" becomes "7.7" and "007" becomes "7".
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"19 %", "19"},  {"19,0%", "19"}, {"19.0", "19"},  {"5.5", "5.5"}, {"7,70 %", "7.7"},
      {"Steuersatz 1 (19%)", "1"},      {"0%", "0"},     {"keiner", std::nullopt},
      {"", std::nullopt}, {"007", "7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_vat_rate(in), out) << in;
}

TEST(Iban, CompactionAndCheckDigits) {
  EXPECT_EQ(normalize_iban("de89 3704.0044-0532 0130 00"), "DE89370400440532013000");
  EXPECT_TRUE(iban_gueltig("de89 3704.0044-0532 0130 00"));
  const std::string good = "DE89370400440532013000";
  // Starts behind the country code and raises one digit at a time, with 9 wrapping to 0; the first
  // round turns DE89 into DE99. The check modulo 97 catches every single-digit change, so no
  // variant may pass.
  for (std::size_t i = 2; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = bad[i] == '9' ? '0' : static_cast<char>(bad[i] + 1);
    EXPECT_FALSE(iban_gueltig(bad)) << bad;
  }
  EXPECT_TRUE(iban_gueltig("GB82 WEST 1234 5698 7654 32"));
  EXPECT_FALSE(iban_gueltig("DE89"));
  EXPECT_FALSE(iban_gueltig(""));
  EXPECT_EQ(normalize_iban("N/A"), std::nullopt);
  // Nothing but separators leaves an empty string, which is reported as no IBAN.
  EXPECT_EQ(normalize_iban(" - . "), std::nullopt);
}

TEST(ParseCountry, WordsAndCodes) {
  // The whole trimmed text has to match, so "Deutschland GmbH" is no country. Two-letter codes are
  // accepted in either case, but the three-letter DEU is not.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"UK", "GB"}, {"de", "DE"}, {"Germany", "DE"}, {"Deutschland GmbH", std::nullopt},
      {" Österreich ", "AT"}, {"Polska", "PL"}, {"DEU", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_country(in), out) << in;
}

TEST(Placeholder, WordsAndCleanUp) {
  // Case and separators vary on purpose, since a language model may echo the type hint "string or
  // null" in several spellings.
  for (const char* p : {"N/A", "string or null", "STRINGORNULL", "string_or_null", "xxxx", "—", "-", "None",
                        "Unbekannt", "Ωμέγα", "Москва"}) {
    EXPECT_TRUE(ist_platzhalter(p)) << p;
    EXPECT_EQ(clean_string(p), std::nullopt) << p;
  }
  // The match covers the whole value: "Xerox" merely starts with an x, and "na1" has a character
  // too many.
  for (const char* v : {"Xerox", "Muster GmbH", "na1"}) EXPECT_FALSE(ist_platzhalter(v)) << v;
  EXPECT_FALSE(ist_platzhalter(std::optional<std::string>()));
  EXPECT_EQ(clean_string("  Muster \t  Handel\nGmbH "), "Muster Handel GmbH");
}

TEST(CleanOcrText, LinesControlsAndComposition) {
  // Any run of empty lines shrinks to a single one.
  EXPECT_EQ(clean_ocr_text("a\n\n\n\n\n\nb"), "a\n\nb");
  EXPECT_EQ(clean_ocr_text("Cafe\u0301"), "Caf\u00e9");
  // CR LF, a lone CR and U+2028 each count as one line break, while the control characters \x01
  // and \x0c vanish without leaving a break. Spaces at line ends and empty lines at the end go as
  // well.
  EXPECT_EQ(clean_ocr_text("  x \t\t y  \r\nz\x01\x0c\rq\u2028w  \n\n"), "x y\nz\nq\nw");
  EXPECT_EQ(clean_ocr_text("a\tb"), "a b");
  EXPECT_EQ(clean_ocr_text(""), "");
}

TEST(NormalizeExtraction, LineItemsAndHeaderSums) {
  models::RawExtraction raw;
  raw.supplier = "N/A";
  raw.invoice_number = "  RE-1 ";
  raw.net_amount = "10,00";
  raw.vat_rate = "19 %";
  raw.currency = "zł";
  raw.document_date = "05.03.2026";
  raw.iban = "de89 3704 0044 0532 0130 00";
  raw.country = "Polen";
  models::RawLineItem a;
  a.description = "Kaffee";
  a.gross_amount = "3,50";
  // An item whose only content is a placeholder is dropped, and the remaining ones are numbered
  // without a gap.
  models::RawLineItem empty;
  empty.description = "null";
  models::RawLineItem b;
  b.description = "Kuchen";
  b.gross_amount = "4,20";
  b.quantity = "2";
  raw.line_items = {a, empty, b};
  models::LlmClassification cls;
  cls.doc_type = "receipt";
  cls.direction = "incoming";
  cls.language = "de";

  const auto e = normalize_extraction(raw, cls, models::DocumentType::RECEIPT, "EUR", "qwen3:4b");
  EXPECT_EQ(e.supplier, std::nullopt);
  EXPECT_EQ(e.invoice_number, "RE-1");
  EXPECT_EQ(e.confidence, 0.0);
  EXPECT_EQ(e.language, "de");
  // The zł found in the document wins over the EUR passed to the call.
  EXPECT_EQ(e.currency, "PLN");
  EXPECT_EQ(e.vat_rate, "19");
  EXPECT_EQ(e.iban, "DE89370400440532013000");
  EXPECT_EQ(e.country, "PL");
  EXPECT_EQ(e.document_date, 2026y / 3 / 5);
  EXPECT_EQ(e.model_name, "qwen3:4b");
  ASSERT_EQ(e.line_items.size(), 2u);
  EXPECT_EQ(e.line_items[0].position, 1);
  EXPECT_EQ(e.line_items[1].position, 2);
  EXPECT_EQ(e.line_items[1].description, "Kuchen");
  EXPECT_EQ(e.line_items[1].quantity, util::Decimal(2));
  // Gross summed from the items; net stays as read; VAT absent because no item has it.
  ASSERT_TRUE(e.gross_amount);
  // 3.50 + 4.20 = 7.70. The quantity of 2 is not multiplied in, because the item's gross already
  // covers the whole line.
  EXPECT_EQ(e.gross_amount->to_string(), "7.70");
  EXPECT_EQ(e.net_amount->to_string(), "10.00");
  EXPECT_EQ(e.vat_amount, std::nullopt);
}

}  // namespace
}  // namespace fendrel::normalize

namespace fendrel::normalize {
namespace {

TEST(ParseAmount, AbsurdInputGivesNothingAndNeverRaises) {
  EXPECT_EQ(parse_amount("0," + std::string(5000, '0') + "1"), std::nullopt);
  EXPECT_EQ(parse_amount(std::string(100000, '9')), std::nullopt);
  // The explicit length covers two bytes that are invalid UTF-8 plus " 12,50". The bad bytes must
  // not keep the amount from being read.
  EXPECT_EQ(parse_amount(std::string("\xff\xfe 12,50", 8)), util::Decimal::from_string("12.50"));
}

}  // namespace
}  // namespace fendrel::normalize
