#pragma once
// Reverse charge: an invoice under the reverse-charge procedure shows no VAT;
// its one amount is net and gross at once. The wording in the text lets the
// missing amount be filled, but only where nothing is overwritten.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fendrel/core/models.hpp"

namespace fendrel::steuerregel {

inline constexpr std::string_view REVERSE_CHARGE = "REVERSE_CHARGE";

// "REVERSE_CHARGE" when the text carries reverse-charge wording.
std::optional<std::string> erkenne(std::string_view text);

// The extraction (changed or not) and the reason stored with it as `steuergrund`.
std::pair<models::Extraction, std::optional<std::string>> anwenden(models::Extraction extraction,
                                                                   std::string_view text);

}  // namespace fendrel::steuerregel
