#pragma once
// Amounts in cents as people read them in German texts, tables and files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::betragstext {

// "-1.234,56 €": the whole units grouped by ".", a decimal comma, two
// decimals, a blank and the currency's symbol (the code itself for unknown
// currencies); empty for no amount.
std::string fmt_cents(std::optional<std::int64_t> cents, std::string_view currency = "EUR");

// The sums of one amount column of rows per currency (a row without one
// counts as EUR), by code, joined with " + "; "0,00 €" when there is nothing.
std::string currency_sums(const std::vector<db::Zeile>& rows, std::string_view feld = "gross_amount_cents");

}  // namespace fendrel::betragstext
