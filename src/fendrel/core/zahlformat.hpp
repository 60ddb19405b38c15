#pragma once
// How the current language (i18n::aktuell) writes numbers and amounts in
// running text, as the page does.
#include <string>
#include <string_view>

namespace fendrel::i18n {

// The group and decimal marks, and whether the currency's sign stands before
// the number ("€9.25") or after it ("9,25 €").
struct Zahlformat {
  std::string_view tausender;
  std::string_view dezimal;
  bool zeichen_vorn = false;
};
const Zahlformat& zahlformat();

// A number given as its digits, an optional "-" in front and "." before the
// decimals ("-1234.5"), in the current language's marks: "-1.234,5" in
// German, "-1,234.5" in English.
std::string zahl_in_sprache(std::string_view ziffern);

}  // namespace fendrel::i18n
