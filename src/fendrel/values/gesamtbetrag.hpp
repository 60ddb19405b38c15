#pragma once
// Repairs of the totals a model misread, each decided from the printed text:
// a single printed total taken as net (with a gross the model invented), two
// part payments read as net and VAT, and a gross with one misread digit.
#include <string_view>
#include <utility>

#include "fendrel/core/models.hpp"

namespace fendrel::gesamtbetrag {

// A VAT above 30 % of the net cannot be a VAT.
inline constexpr std::string_view HOECHSTER_SATZ = "0.30";

// The extraction (changed or not) and whether it changed.
std::pair<models::Extraction, bool> korrigieren(models::Extraction extraction, std::string_view text);

}  // namespace fendrel::gesamtbetrag
