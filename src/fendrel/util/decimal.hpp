#pragma once
// Exact decimal numbers for money and rates. The scale (number of digits after
// the point) is kept ("0.500" stays 0.500), arithmetic is exact, rounding is
// always explicit.
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::util {

enum class Rounding {
  half_up,    // ties away from zero
  half_even,  // ties to the even neighbour (banker's)
  down,       // towards zero
};

class DecimalError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

class Decimal {
 public:
  Decimal() = default;  // 0 with scale 0
  Decimal(int64_t value);  // NOLINT: implicit from integers is intended
  // coefficient * 10^-scale, e.g. (12345, 2) is 123.45
  static Decimal from_parts(__int128 coefficient, int scale);
  static Decimal from_cents(int64_t cents) { return from_parts(cents, 2); }

  // Syntax: optional sign, digits with optional point, optional exponent
  // ("1e3", "-0.50", ".5", "5."). Surrounding
  // (Unicode) white space is allowed, every "_" is ignored and digits of any
  // script count. Returns nullopt for anything else (no NaN/Infinity) and for
  // more than 38 significant digits.
  static std::optional<Decimal> parse(std::string_view text);
  // As parse(), but throws DecimalError.
  static Decimal from_string(std::string_view text);

  // Plain notation without exponent, keeping the scale: "0.500", "-12.30", "1200".
  std::string to_string() const;
  // Scientific text: like to_string() except that negative scales and an
  // adjusted exponent below -6 use exponent notation ("1.2E+3", "1E-7").
  std::string to_scientific_string() const;

  // Round to `places` digits after the point.
  Decimal quantize(int places, Rounding rounding) const;
  // Cents after rounding to two places; throws DecimalError on overflow.
  int64_t to_cents(Rounding rounding = Rounding::half_up) const;
  // Integer part after rounding to zero places.
  int64_t to_int(Rounding rounding = Rounding::down) const;

  // Removes trailing zeros after the point (never into exponent form for
  // whole numbers: "1.500" -> "1.5", "100" stays "100").
  Decimal trimmed() const;

  __int128 coefficient() const { return coef_; }
  int scale() const { return scale_; }
  bool is_zero() const { return coef_ == 0; }
  bool is_negative() const { return coef_ < 0; }
  int sign() const { return coef_ < 0 ? -1 : (coef_ > 0 ? 1 : 0); }
  Decimal abs() const;

  Decimal operator-() const;
  Decimal operator+(const Decimal& o) const;  // scale = max of both
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;  // scale = sum of both
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  Decimal& operator*=(const Decimal& o) { return *this = *this * o; }
  // Division rounded to `places` digits after the point. Throws on /0.
  static Decimal divide(const Decimal& a, const Decimal& b, int places,
                        Rounding rounding = Rounding::half_up);

  // Numeric comparison: 1.0 == 1.00.
  bool operator==(const Decimal& o) const;
  std::strong_ordering operator<=>(const Decimal& o) const;

 private:
  __int128 coef_ = 0;
  int scale_ = 0;  // may be negative (1E+3 has scale -3)
};

// Plain notation (to_string()), so that tests print readable values.
std::ostream& operator<<(std::ostream& os, const Decimal& d);

}  // namespace fendrel::util
