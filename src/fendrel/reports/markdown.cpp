#include "fendrel/reports/markdown.hpp"

#include <vector>

#include "fendrel/values/betragstext.hpp"

namespace fendrel::reports {

std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency) {
  return betragstext::fmt_cents(cents, currency);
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
