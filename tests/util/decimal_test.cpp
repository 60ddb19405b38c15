/*
 * Pins down the decimal type through tables of literal inputs and expected texts. Results are
 * mostly compared as text, because the scale (digits after the point) is part of the result while
 * equality ignores it: 1.0 equals 1.00 but prints differently. Parsing comes first, then rounding,
 * conversion to integers, arithmetic, division and comparison. Running through all of it is a
 * limit of 38 digits, beyond which operations throw DecimalError rather than lose digits.
 */
#include "fendrel/util/decimal.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace fendrel::util {
namespace {

// One accepted input with its two renderings. The scientific one uses an exponent for a positive
// power of ten (1e3 gives 1E+3) and for small values: 0.000001 stays plain, 0.0000001 becomes
// 1E-7.
struct ParseCase {
  const char* text;
  const char* plain;   // to_string()
  const char* scientific;  // to_scientific_string()
};

TEST(Decimal, ParsesNumberSyntaxAndKeepsScale) {
  const ParseCase cases[] = {
      {"0.500", "0.500", "0.500"},
      {"-12.30", "-12.30", "-12.30"},
      {"1200", "1200", "1200"},
      {"1e3", "1000", "1E+3"},
      {"1.2E+3", "1200", "1.2E+3"},
      {"1E-7", "0.0000001", "1E-7"},
      {".5", "0.5", "0.5"},
      {"5.", "5", "5"},
      {"-0.50", "-0.50", "-0.50"},
      {"+7", "7", "7"},
      {" 3.14 \n", "3.14", "3.14"},
      {"1_000.5", "1000.5", "1000.5"},
      {"0.000001", "0.000001", "0.000001"},
      {"0.0000001", "0.0000001", "1E-7"},
      {"123E-10", "0.0000000123", "1.23E-8"},
      {"0e5", "0", "0E+5"},
      {"1.23e-2", "0.0123", "0.0123"},
      {"-1e-10", "-0.0000000001", "-1E-10"},
      {"00012.3400", "12.3400", "12.3400"},
      // Every underscore is dropped, Unicode white space stripped.
      {"1__0", "10", "10"},
      {"_1", "1", "1"},
      {"+_.5_e_-_3_", "0.0005", "0.0005"},
      {"\xc2\xa0"
       "1.5\xe2\x80\x83",
       "1.5", "1.5"},
      {"\xd9\xa1\xd9\xa2", "12", "12"},             // Arabic-Indic digits
      {"\xef\xbc\x91.\xef\xbc\x95", "1.5", "1.5"},  // fullwidth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Decimal::parse(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->to_string(), c.plain);
    EXPECT_EQ(d->to_scientific_string(), c.scientific);
  }
}

// Both entry points must agree on bad input: parse returns an empty optional, from_string throws.
// A comma is no decimal point, white space inside a number is not skipped, and of the non-ASCII
// characters only decimal digits count, so the one-half sign is refused, as is a stray byte that
// is not UTF-8.
TEST(Decimal, RejectsMalformedNumbers) {
  for (const char* bad : {"",
                          " ",
                          "0,500",
                          "1.000,50",
                          "abc",
                          "1e",
                          "e5",
                          ".",
                          "-",
                          "+-1",
                          "1..2",
                          "_",
                          "1 000",
                          "NaN",
                          "Infinity",
                          "-inf",
                          "12 34",
                          "1.2.3",
                          "0x10",
                          "\xe2\x82\xac"
                          "5",
                          "1\xff",
                          "\xc2\xbd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decimal::parse(bad).has_value());
    EXPECT_THROW(Decimal::from_string(bad), DecimalError);
  }
}

struct QuantizeCase {
  const char* value;
  int places;
  Rounding rounding;
  const char* expected;
};

// The modes differ on ties and sign. half_up moves a tie away from zero (-0.005 gives -0.01),
// half_even goes to the even neighbour (0.125 gives 0.12, 0.135 gives 0.14), down cuts towards
// zero (-2.679 gives -2.67). Rounding happens in one step: 0.0049999 gives 0.00, whereas going
// digit by digit would first reach 0.005 and then 0.01.
TEST(Decimal, QuantizeRoundsAsAsked) {
  const QuantizeCase cases[] = {
      {"0.005", 2, Rounding::half_up, "0.01"},     {"0.125", 2, Rounding::half_even, "0.12"},
      {"-0.005", 2, Rounding::half_up, "-0.01"},   {"0.135", 2, Rounding::half_even, "0.14"},
      {"-0.125", 2, Rounding::half_even, "-0.12"}, {"2.675", 2, Rounding::down, "2.67"},
      {"-2.679", 2, Rounding::down, "-2.67"},      {"1.5", 0, Rounding::half_even, "2"},
      {"2.5", 0, Rounding::half_even, "2"},        {"-2.5", 0, Rounding::half_up, "-3"},
      {"0.0049999", 2, Rounding::half_up, "0.00"}, {"12", 2, Rounding::half_up, "12.00"},
      {"1e3", 2, Rounding::half_up, "1000.00"},    {"1E-60", 2, Rounding::half_up, "0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Decimal::from_string(c.value).quantize(c.places, c.rounding).to_string(), c.expected);
  }
  // Negative places round left of the point: at -1, 123.456 becomes 12 tens. The scientific text
  // shows that the result keeps this scale, 1.2E+2 and not 120.
  EXPECT_EQ(Decimal::from_string("123.456").quantize(-1, Rounding::half_up).to_scientific_string(),
            "1.2E+2");
}

// The defaults differ: to_cents rounds half up, so 0.005 is one cent, while to_int cuts towards
// zero, so -19.99 is -19.
TEST(Decimal, CentsAndIntegers) {
  EXPECT_EQ(Decimal::from_string("0.005").to_cents(), 1);
  EXPECT_EQ(Decimal::from_string("-0.005").to_cents(), -1);
  EXPECT_EQ(Decimal::from_string("0.125").to_cents(Rounding::half_even), 12);
  EXPECT_EQ(Decimal::from_string("7").to_cents(), 700);
  EXPECT_EQ(Decimal::from_cents(700).to_string(), "7.00");
  EXPECT_EQ(Decimal::from_cents(-5).to_string(), "-0.05");
  EXPECT_EQ(Decimal::from_string("19.99").to_int(), 19);
  EXPECT_EQ(Decimal::from_string("-19.99").to_int(), -19);
  EXPECT_EQ(Decimal::from_string("19.5").to_int(Rounding::half_up), 20);
  // 1e20 is 10^22 cents, which fits into 38 digits but not into a 64-bit integer.
  EXPECT_THROW(Decimal::from_string("1e20").to_cents(), DecimalError);
  EXPECT_THROW(Decimal::from_string("1e37").to_cents(), DecimalError);  // 39 digits at 2 places
}

// A sum or difference takes the larger of the two scales (5 - 5.00 is 0.00) and a product adds
// them: 1.10 * 2.5 has 2 + 1 places, 2.750. Only trimmed() drops trailing zeros.
TEST(Decimal, ArithmeticKeepsScales) {
  auto D = [](const char* s) { return Decimal::from_string(s); };
  EXPECT_EQ((D("1.10") + D("2.205")).to_string(), "3.305");
  EXPECT_EQ((D("1.10") * D("2.5")).to_string(), "2.750");
  EXPECT_EQ((D("5") - D("5.00")).to_string(), "0.00");
  EXPECT_EQ((D("-0.1") * D("3")).to_string(), "-0.3");
  EXPECT_EQ((D("1e2") + D("1")).to_string(), "101");
  EXPECT_EQ((-D("0.50")).to_string(), "-0.50");
  EXPECT_EQ(D("-3.20").abs().to_string(), "3.20");
  Decimal sum;
  for (const char* s : {"0.1", "0.2", "0.3"}) sum += D(s);
  EXPECT_EQ(sum.to_string(), "0.6");
  EXPECT_EQ(D("1.500").trimmed().to_string(), "1.5");
  EXPECT_EQ(D("100").trimmed().to_string(), "100");
  EXPECT_EQ(D("0.000").trimmed().to_string(), "0");
}

// 38 nines is the largest coefficient. Adding one, multiplying by ten or asking for one more place
// each needs a 39th digit.
TEST(Decimal, OverflowThrows) {
  auto big = Decimal::from_string("99999999999999999999999999999999999999");  // 38 nines
  EXPECT_THROW(big + Decimal(1), DecimalError);
  EXPECT_THROW(big * Decimal(10), DecimalError);
  EXPECT_THROW(big.quantize(1, Rounding::half_up), DecimalError);
  // Both operands are tiny as coefficients, but the exact sum at ten places has 41 digits.
  EXPECT_THROW(Decimal::from_string("1e30") + Decimal::from_string("1e-10"), DecimalError);
  EXPECT_FALSE(Decimal::parse("123456789012345678901234567890123456789").has_value());
  // The largest signed 128-bit value, 2^127 - 1, has 39 digits: it fits the integer type yet
  // breaks the digit limit, so from_parts has to check it.
  EXPECT_THROW(
      Decimal::from_parts(static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1), 0),
      DecimalError);
  // The magnitude of the smallest int64_t does not fit into int64_t, so negating it in that type
  // would overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<int64_t>::min()).to_string(), "-9223372036854775808");
}

struct DivideCase {
  const char* a;
  const char* b;
  int places;
  Rounding rounding;
  const char* expected;
};

// The quotient is rounded once, from the exact remainder. 250 / 100 is a tie and goes to the even
// 2, but 250.0001 / 100 lies just above 2.5 and must give 3. The sign follows the operands, so -1
// / -8 rounds like 1 / 8. The last row has operands at the digit limit, where scaling the dividend
// up for two places exceeds 38 digits although the result is small.
TEST(Decimal, DivideRoundsToPlaces) {
  const DivideCase cases[] = {
      {"119.00", "1.19", 2, Rounding::half_up, "100.00"},
      {"10", "3", 2, Rounding::half_up, "3.33"},
      {"20", "3", 2, Rounding::half_up, "6.67"},
      {"-20", "3", 2, Rounding::half_up, "-6.67"},
      {"20", "3", 2, Rounding::down, "6.66"},
      {"1", "8", 2, Rounding::half_even, "0.12"},
      {"3", "8", 2, Rounding::half_even, "0.38"},
      {"1", "8", 2, Rounding::half_up, "0.13"},
      {"-1", "-8", 2, Rounding::half_up, "0.13"},
      {"1", "-8", 2, Rounding::half_up, "-0.13"},
      {"250", "100", 0, Rounding::half_even, "2"},
      {"250.0001", "100", 0, Rounding::half_even, "3"},
      {"12345", "1", -2, Rounding::half_up, "12300"},
      {"1", "3", 30, Rounding::half_up, "0.333333333333333333333333333333"},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999998", 2,
       Rounding::half_up, "1.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    auto q =
        Decimal::divide(Decimal::from_string(c.a), Decimal::from_string(c.b), c.places, c.rounding);
    EXPECT_EQ(q.to_string(), c.expected);
  }
  // A zero written with decimals is still a zero divisor.
  EXPECT_THROW(Decimal::divide(Decimal(1), Decimal::from_string("0.00"), 2), DecimalError);
  // The quotient is 10^30, and 20 places more would take 51 digits.
  EXPECT_THROW(Decimal::divide(Decimal(1), Decimal::from_string("1e-30"), 20), DecimalError);
}

// Comparison must work where arithmetic throws. Bringing 1e30 and 1e-35 to a common scale would
// take 66 digits, so the order cannot depend on that fitting; the negative pair checks that the
// order turns round below zero. 1e40 has the coefficient 1 but still exceeds 38 nines. A negative
// zero equals zero.
TEST(Decimal, ComparesNumerically) {
  auto D = [](const char* s) { return Decimal::from_string(s); };
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("0"), D("-0.000"));
  EXPECT_EQ(D("1e2"), D("100.0"));
  EXPECT_LT(D("-1.5"), D("-1.49"));
  EXPECT_LT(D("0.999"), D("1"));
  EXPECT_GT(D("1e30"), D("0.00000000000000000000000000000000001"));
  EXPECT_LT(D("-1e30"), D("-0.00000000000000000000000000000000001"));
  EXPECT_GT(D("1e40"), D("99999999999999999999999999999999999999"));
  EXPECT_NE(D("0.01"), D("0.001"));
  EXPECT_TRUE(D("5") == 5);
}

}  // namespace
}  // namespace fendrel::util
