/*
 * Formats cents with integer arithmetic alone, so no amount is rounded. currency_sums adds a
 * column up per currency and formats each sum with fmt_cents.
 */
#include "fendrel/values/betragstext.hpp"

#include <map>

namespace fendrel::betragstext {

std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency) {
  if (!cents) return "";
  std::int64_t c = *cents;
  // Unsigned so that the most negative value still has a magnitude.
  std::uint64_t betrag = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  std::string ganz = std::to_string(betrag / 100);
  std::string gruppiert;
  int n = 0;
  for (auto it = ganz.rbegin(); it != ganz.rend(); ++it) {
    // The digits come from the right, and a dot goes in before every third one except at the
    // start: -123456 cents give "1234", then "1.234", and with rest 56 "-1.234,56 €".
    if (n && n % 3 == 0) gruppiert.insert(gruppiert.begin(), '.');
    gruppiert.insert(gruppiert.begin(), *it);
    ++n;
  }
  auto rest = betrag % 100;
  std::string symbol;
  if (currency == "EUR")
    symbol = "€";
  else if (currency == "PLN")
    symbol = "zł";
  else if (currency == "USD")
    symbol = "$";
  else if (currency == "GBP")
    symbol = "£";
  else
    symbol = std::string(currency);
  // The sign is set apart because the whole part may be 0: -5 cents are "-0,05 €".
  return (c < 0 ? "-" : "") + gruppiert + "," + (rest < 10 ? "0" : "") + std::to_string(rest) + " " + symbol;
}

std::string currency_sums(const std::vector<db::Zeile>& rows, std::string_view feld) {
  // The ordered map makes the output follow the currency code, not the row order.
  std::map<std::string, std::int64_t> je;
  for (const auto& r : rows) {
    auto w = r["currency"].as_text();
    if (w.empty()) w = "EUR";
    je[w] += r[feld].as_int();
  }
  if (je.empty()) return fmt_cents(0);
  std::string out;
  for (const auto& [w, c] : je) out += (out.empty() ? "" : " + ") + fmt_cents(c, w);
  return out;
}

}  // namespace fendrel::betragstext
