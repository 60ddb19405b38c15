#pragma once
// German money and date texts, shared by the reports, the archive and the
// command line. Report files stay German whatever the interface language.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::reports {

// "-1.234,56 €": the whole units grouped by ".", a decimal comma, two
// decimals, a blank and the currency's symbol (the code itself for unknown
// currencies); empty for no amount.
std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency = "EUR");

// "2026-08-15" → "15.08.2026"; empty stays empty; anything that does not
// split into three parts at "-" is returned unchanged.
std::string fmt_date(std::string_view text);

}  // namespace fendrel::reports
