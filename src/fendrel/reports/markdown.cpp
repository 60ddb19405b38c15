#include "fendrel/reports/markdown.hpp"

#include <vector>

namespace fendrel::reports {

std::optional<std::string_view> type_label(std::string_view typ) {
  for (const auto& [k, v] : TYPE_LABELS)
    if (k == typ) return v;
  return std::nullopt;
}

std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency) {
  if (!cents) return "";
  std::int64_t c = *cents;
  // Unsigned so that the most negative value still has a magnitude.
  std::uint64_t betrag = c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
  std::string ganz = std::to_string(betrag / 100);
  std::string gruppiert;
  int n = 0;
  for (auto it = ganz.rbegin(); it != ganz.rend(); ++it) {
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
  return (c < 0 ? "-" : "") + gruppiert + "," + (rest < 10 ? "0" : "") + std::to_string(rest) + " " + symbol;
}

std::string fmt_date(std::string_view text) {
  if (text.empty()) return "";
  std::vector<std::string_view> teile;
  std::size_t start = 0;
  for (;;) {
    auto pos = text.find('-', start);
    teile.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (teile.size() != 3) return std::string(text);
  return std::string(teile[2]) + "." + std::string(teile[1]) + "." + std::string(teile[0]);
}

}  // namespace fendrel::reports
