/*
 * Arithmetic on numbers held as a 128-bit coefficient and a decimal scale, value = coef_ *
 * 10^-scale_. Signs are split off with magnitude(), the work is done on unsigned values, and
 * signed_from() or from_parts() puts the sign back or checks the bounds. Sums and comparisons
 * first lift the coefficient with the smaller scale through times_pow10(), while quantize() and
 * divide() drop digits and leave ties to round_up(). Text enters through normalised_literal() and
 * then parse(). Results outside the coefficient or scale bounds throw DecimalError, except in
 * parse(), which returns nullopt, and in comparisons, which still find the order.
 */
#include "fendrel/util/decimal.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>

#include "fendrel/util/text.hpp"

namespace fendrel::util {
namespace {

using u128 = unsigned __int128;

// Coefficients stay below 10^38 so that every value fits an __int128 with
// room for one more carry; larger results are reported as overflow.
constexpr int kMaxDigits = 38;
// Bound on the exponent so that scale arithmetic never overflows an int.
constexpr int kMaxScale = 4000;

// Holds up to n = 38: 10^38 is below 2^128 (about 3.4 * 10^38), but 10^39 would wrap silently.
// Callers therefore check n before they call.
constexpr u128 pow10_u(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

constexpr u128 kLimit = pow10_u(kMaxDigits);  // exclusive bound of |coefficient|

// Negating in unsigned arithmetic is defined even for the smallest __int128, where -v would
// overflow. from_parts() relies on this, since it takes a coefficient of any size.
u128 magnitude(__int128 v) { return v < 0 ? u128(0) - u128(v) : u128(v); }

[[noreturn]] void overflow() { throw DecimalError("Decimal overflow"); }

// The bound is checked before the cast, so a round-up that carries to exactly 10^38 is caught here
// too. A negative zero becomes plain 0.
__int128 signed_from(u128 mag, bool negative) {
  if (mag >= kLimit) overflow();
  return negative ? -__int128(mag) : __int128(mag);
}

// mag * 10^n, or nothing when the result would reach kLimit.
std::optional<u128> times_pow10(u128 mag, int n) {
  if (mag == 0) return u128(0);
  // A nonzero mag times 10^38 or more is at least kLimit, and pow10_u() could not form larger
  // powers.
  if (n >= kMaxDigits) return std::nullopt;
  u128 p = pow10_u(n);
  // Tested by division because the product itself could wrap. For mag = 123 and n = 36, kLimit / p
  // is 100, so 123 is refused before it is multiplied.
  if (mag >= kLimit / p + (kLimit % p != 0)) return std::nullopt;
  u128 r = mag * p;
  if (r >= kLimit) return std::nullopt;
  return r;
}

// Whether the dropped part (compared with one half: -1 below, 0 exactly, +1
// above; `nonzero` when anything was dropped) rounds the kept magnitude `q` up.
bool round_up(u128 q, int half_cmp, bool nonzero, Rounding rounding) {
  // An exact result stays as it is in every mode. Since q is a magnitude, adding one moves away
  // from zero: -2.5 goes to -3 with half_up and to -2 with half_even.
  if (!nonzero) return false;
  switch (rounding) {
    case Rounding::down:
      return false;
    case Rounding::half_up:
      return half_cmp >= 0;
    case Rounding::half_even:
      return half_cmp > 0 || (half_cmp == 0 && (q & 1) != 0);
  }
  return false;
}

// mag / 10^k rounded.
u128 shift_down(u128 mag, int k, Rounding rounding) {
  if (k <= 0) return mag;
  if (k > kMaxDigits) {
    // mag < 10^38 <= half of 10^k: the result is 0 with something dropped.
    return round_up(0, -1, mag != 0, rounding) ? 1 : 0;
  }
  u128 p = pow10_u(k);
  u128 q = mag / p;
  u128 r = mag % p;
  // p is at least 10 here, so it is even and its half is exact. With k = 2, 12350 gives q = 123
  // and r = 50, a tie: half_even goes to 124, while 12450 stays at 124.
  u128 half = p / 2;
  int cmp = r < half ? -1 : (r > half ? 1 : 0);
  if (round_up(q, cmp, r != 0, rounding)) ++q;
  return q;
}

}  // namespace

// No bound check is needed, as an int64_t has at most 19 digits.
Decimal::Decimal(int64_t value) : coef_(value), scale_(0) {}

// The gate for sums and products: both the coefficient and the scale must be in range before a
// Decimal is built from them.
Decimal Decimal::from_parts(__int128 coefficient, int scale) {
  if (magnitude(coefficient) >= kLimit) overflow();
  if (scale > kMaxScale || scale < -kMaxScale) overflow();
  Decimal d;
  d.coef_ = coefficient;
  d.scale_ = scale;
  return d;
}

// Strip white space, drop every "_", then the
// plain grammar; digits of any script count as their value.
static std::optional<std::string> normalised_literal(std::string_view text) {
  // Pure ASCII text is handled without decoding it to code points. Both branches let other ASCII
  // characters through, and parse() rejects those that do not fit the grammar.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    auto space = [](char c) {
      return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    out.reserve(text.size());
    // Underscores go after the trimming, so white space behind an outer one remains: "_ 5" becomes
    // " 5", which parse() refuses.
    for (char c : text) {
      if (c != '_') out += c;
    }
    return out;
  }
  std::u32string u = to_u32(text);  // invalid bytes become U+FFFD and fail below
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  for (size_t k = b; k < e; ++k) {
    char32_t c = u[k];
    if (c == '_') continue;
    if (c < 0x80) {
      out += char(c);
    } else if (int v = digit_value(c); v >= 0) {
      out += char('0' + v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<Decimal> Decimal::parse(std::string_view input) {
  auto normalised = normalised_literal(input);
  if (!normalised) return std::nullopt;
  // A view into the local string, which must stay alive until parsing ends.
  std::string_view text = *normalised;
  size_t i = 0;
  const size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  u128 mag = 0;
  int frac_digits = 0;
  int digit_count = 0;
  bool overflowed = false;
  auto read_digits = [&](bool fraction) {
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      char c = text[i];
      // Leading zeros of the integer part do not use up coefficient room.
      if (mag != 0 || c != '0' || fraction) {
        // Below 10^37 one more digit still fits: (10^37 - 1) * 10 + 9 is 10^38 - 1, the largest
        // coefficient. On overflow mag stays put, but the scan goes on to the end of the digits.
        if (mag >= kLimit / 10) {
          overflowed = true;
        } else {
          mag = mag * 10 + u128(c - '0');
        }
      }
      // Both counters include zeros. That is how "0.500" keeps scale 3 and a lone "0" counts as a
      // number, although leading zeros add nothing to mag.
      if (fraction) ++frac_digits;
      ++digit_count;
      ++i;
    }
  };
  read_digits(false);
  if (i < n && text[i] == '.') {
    ++i;
    read_digits(true);
  }
  if (digit_count == 0) return std::nullopt;
  long exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    int exp_digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
      // Further exponent digits are read but no longer added, so the value stays below 10^9 and
      // cannot overflow. Anything that large fails the scale check below, even when the
      // coefficient is 0.
      if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
      ++exp_digits;
      ++i;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;
  if (overflowed) return std::nullopt;
  // "1.5e3" has coefficient 15, one fraction digit and exponent 3, so the scale is -2 and the
  // value 15 * 10^2. This also makes "1e38" valid, while 1 followed by 38 written zeros has too
  // many digits.
  long scale = long(frac_digits) - exponent;
  if (scale > kMaxScale || scale < -kMaxScale) return std::nullopt;
  Decimal d;
  d.coef_ = negative ? -__int128(mag) : __int128(mag);
  d.scale_ = int(scale);
  return d;
}

Decimal Decimal::from_string(std::string_view text) {
  auto d = parse(text);
  if (!d) throw DecimalError("Invalid decimal: '" + std::string(text) + "'");
  return *d;
}

// Collects the digits from the lowest up and reverses them at the end. Zero needs its own case
// because the loop would give an empty string.
static std::string digits_of(u128 mag) {
  if (mag == 0) return "0";
  std::string s;
  while (mag != 0) {
    s.push_back(char('0' + int(mag % 10)));
    mag /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string Decimal::to_string() const {
  std::string digits = digits_of(magnitude(coef_));
  std::string out = coef_ < 0 ? "-" : "";
  if (scale_ <= 0) {
    out += digits;
    // A negative scale stands for zeros before the point: 12 with scale -2 prints "1200". Zero
    // skips this and prints a single "0".
    if (coef_ != 0) out.append(size_t(-scale_), '0');
    return out;
  }
  size_t scale = size_t(scale_);
  // Pads so that at least one digit stands before the point: 5 with scale 3 becomes "0005" and
  // then "0.005".
  if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  out += digits.substr(0, digits.size() - scale);
  out += '.';
  out += digits.substr(digits.size() - scale);
  return out;
}

std::string Decimal::to_scientific_string() const {
  // Exponent form when the exponent is positive or the adjusted exponent is below -6.
  std::string digits = digits_of(magnitude(coef_));
  long exp = -long(scale_);
  // The number of digits before the point if written plainly. 1 with scale 6 gives -5 and prints
  // "0.000001"; with scale 7 it gives -6, so the point goes after the first digit and the text is
  // "1E-7".
  long leftdigits = exp + long(digits.size());
  long dotplace;
  if (exp <= 0 && leftdigits > -6) {
    dotplace = leftdigits;
  } else {
    dotplace = 1;
  }
  std::string intpart, fracpart;
  if (dotplace <= 0) {
    intpart = "0";
    fracpart = "." + std::string(size_t(-dotplace), '0') + digits;
  } else if (dotplace >= long(digits.size())) {
    intpart = digits + std::string(size_t(dotplace - long(digits.size())), '0');
  } else {
    intpart = digits.substr(0, size_t(dotplace));
    fracpart = "." + digits.substr(size_t(dotplace));
  }
  std::string expart;
  if (leftdigits != dotplace) {
    long e = leftdigits - dotplace;
    expart = std::string("E") + (e >= 0 ? "+" : "-") + std::to_string(e < 0 ? -e : e);
  }
  return (coef_ < 0 ? "-" : "") + intpart + fracpart + expart;
}

// Going to more places only appends zeros and can overflow, but does not round. Going to fewer
// divides: 12.345 to two places is a tie, 12.35 with half_up and 12.34 with half_even. Negative
// places round before the point, so 1250 to -2 places with half_up is 13 with scale -2.
Decimal Decimal::quantize(int places, Rounding rounding) const {
  if (places > kMaxScale || places < -kMaxScale) overflow();
  bool negative = coef_ < 0;
  u128 mag = magnitude(coef_);
  Decimal d;
  d.scale_ = places;
  if (places >= scale_) {
    auto m = times_pow10(mag, places - scale_);
    if (!m) overflow();
    d.coef_ = signed_from(*m, negative);
  } else {
    d.coef_ = signed_from(shift_down(mag, scale_ - places, rounding), negative);
  }
  return d;
}

int64_t Decimal::to_cents(Rounding rounding) const {
  // At scale 2 the coefficient is the number of cents, so 19.995 with half_up gives 2000. It can
  // have up to 38 digits, hence the range check before narrowing.
  __int128 c = quantize(2, rounding).coef_;
  if (c > INT64_MAX || c < INT64_MIN) overflow();
  return int64_t(c);
}

int64_t Decimal::to_int(Rounding rounding) const {
  __int128 c = quantize(0, rounding).coef_;
  if (c > INT64_MAX || c < INT64_MIN) overflow();
  return int64_t(c);
}

Decimal Decimal::trimmed() const {
  Decimal d = *this;
  if (d.coef_ == 0) {
    if (d.scale_ > 0) d.scale_ = 0;
    return d;
  }
  // The remainder of a negative multiple of ten is also 0, so both signs strip alike: -1500 with
  // scale 3 ends as -15 with scale 1.
  while (d.scale_ > 0 && d.coef_ % 10 == 0) {
    d.coef_ /= 10;
    --d.scale_;
  }
  return d;
}

Decimal Decimal::abs() const {
  Decimal d = *this;
  if (d.coef_ < 0) d.coef_ = -d.coef_;
  return d;
}

Decimal Decimal::operator-() const {
  Decimal d = *this;
  // The bound on the coefficient is symmetric, so negation cannot leave the range.
  d.coef_ = -d.coef_;
  return d;
}

// Both coefficients brought to the larger scale; throws when that overflows.
static void align(const Decimal& a, const Decimal& b, __int128& ca, __int128& cb, int& scale) {
  // For 1.5 + 0.25 the scale is 2: 15 is lifted to 150, 25 stays, and the sum is 175, or 1.75. The
  // larger scale counts even when its operand is zero.
  scale = std::max(a.scale(), b.scale());
  auto lift = [&](const Decimal& x) {
    auto m = times_pow10(magnitude(x.coefficient()), scale - x.scale());
    if (!m) overflow();
    return signed_from(*m, x.coefficient() < 0);
  };
  ca = lift(a);
  cb = lift(b);
}

Decimal Decimal::operator+(const Decimal& o) const {
  __int128 a, b;
  int scale;
  align(*this, o, a, b, scale);
  return from_parts(a + b, scale);  // |a|,|b| < 10^38: the sum fits __int128
}

Decimal Decimal::operator-(const Decimal& o) const { return *this + (-o); }

Decimal Decimal::operator*(const Decimal& o) const {
  __int128 r;
  // Catches products beyond __int128; from_parts() then refuses those between 10^38 and that
  // limit, and scale sums out of range. Nothing is rounded: 1.50 * 0.2 is 300 with scale 3.
  if (__builtin_mul_overflow(coef_, o.coef_, &r)) overflow();
  return from_parts(r, scale_ + o.scale_);
}

Decimal Decimal::divide(const Decimal& a, const Decimal& b, int places, Rounding rounding) {
  if (b.coef_ == 0) throw DecimalError("Decimal division by zero");
  if (places > kMaxScale || places < -kMaxScale) overflow();
  bool negative = (a.coef_ < 0) != (b.coef_ < 0);
  u128 num = magnitude(a.coef_);
  u128 den = magnitude(b.coef_);
  // result * 10^places = num / den * 10^e
  long e = long(b.scale_) - long(a.scale_) + places;
  u128 q = num / den;
  u128 r = num % den;
  Decimal d;
  d.scale_ = places;
  if (e >= 0) {
    // Long division for the further digits; remainders stay below den, so
    // no step leaves 128 bits.
    for (long i = 0; i < e; ++i) {
      // Works out r * 10 / den by ten additions, because r * 10 could exceed 128 bits. acc and r
      // are both below den, so each sum is below 2 * den and one subtraction is enough. For 2 / 3
      // to two places the digits are 6 and 6 with remainder 2, which rounds to 0.67.
      u128 digit = 0, acc = 0;
      for (int k = 0; k < 10; ++k) {
        acc += r;
        if (acc >= den) {
          acc -= den;
          ++digit;
        }
      }
      r = acc;
      // Rearranged from q * 10 + digit < kLimit so that the test itself cannot overflow.
      if (q > (kLimit - 1 - digit) / 10) overflow();
      q = q * 10 + digit;
    }
    u128 twice = r * 2;  // r < den < 10^38: fits
    int cmp = twice < den ? -1 : (twice > den ? 1 : 0);
    if (round_up(q, cmp, r != 0, rounding)) ++q;
    d.coef_ = signed_from(q, negative);
    return d;
  }
  // Fewer digits than the integer quotient has: drop k more digits of q;
  // the remainder r/den only matters for the tie.
  long k = -e;
  u128 kept;
  int cmp;
  bool nonzero;
  if (k > kMaxDigits) {
    kept = 0;
    // q is below 10^38 and at least 39 digits are dropped, so the dropped part is less than half a
    // unit.
    cmp = -1;
    nonzero = q != 0 || r != 0;
  } else {
    u128 p = pow10_u(int(k));
    kept = q / p;
    u128 rest = q % p;
    u128 half = p / 2;
    // A rest of exactly half is a true tie only if the first division left nothing. For 5.01 / 2
    // to 0 places, q = 250 and r = 1: the rest is 50 of 100, but r lifts it above half, so
    // half_even gives 3 instead of 2.
    cmp = rest < half ? -1 : (rest > half ? 1 : (r != 0 ? 1 : 0));
    nonzero = rest != 0 || r != 0;
  }
  if (round_up(kept, cmp, nonzero, rounding)) ++kept;
  d.coef_ = signed_from(kept, negative);
  return d;
}

// Goes by value, so equal numbers may differ in scale and in their printed text.
bool Decimal::operator==(const Decimal& o) const { return (*this <=> o) == 0; }

std::strong_ordering Decimal::operator<=>(const Decimal& o) const {
  int sa = sign(), sb = o.sign();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  // Same sign: compare magnitudes, then flip for negatives.
  u128 ma = magnitude(coef_), mb = magnitude(o.coef_);
  std::strong_ordering mag_order = std::strong_ordering::equal;
  if (scale_ >= o.scale_) {
    auto lifted = times_pow10(mb, scale_ - o.scale_);
    // If lifting reaches 10^38, the lifted side is larger than any coefficient, so the order is
    // known without the product and nothing is thrown.
    mag_order = lifted ? (ma <=> *lifted) : std::strong_ordering::less;
  } else {
    auto lifted = times_pow10(ma, o.scale_ - scale_);
    mag_order = lifted ? (*lifted <=> mb) : std::strong_ordering::greater;
  }
  if (sa > 0) return mag_order;
  // Swapping the sides reverses the order: for -2 and -1 the magnitudes compare as greater, and
  // the result is less.
  return 0 <=> mag_order;
}

std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_string(); }

}  // namespace fendrel::util
