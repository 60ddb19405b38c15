#pragma once
// Amounts in cents as people read them in German texts, tables and files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::betragstext {

// "-1.234,56 €": the whole units grouped by ".", a decimal comma, two
// decimals, a blank and the currency's symbol (the code itself for unknown
// currencies); empty for no amount.
std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency = "EUR");

}  // namespace fendrel::betragstext
