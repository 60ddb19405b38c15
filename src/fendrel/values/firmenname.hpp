#pragma once
// Supplier repair: a small model tends to take the most conspicuous line
// (often a product) as the supplier. When the supplier is missing or is
// really a line item, the company is taken from a letterhead or footer line
// that carries a legal form.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/core/models.hpp"

namespace fendrel::firmenname {

inline constexpr int KOPF = 15;  // first non-empty lines searched
inline constexpr int FUSS = 12;  // last non-empty lines searched

// Whether the supplier is empty, too short, or one of the line items.
bool unglaubwuerdig(const models::Extraction& extraction);

// The company with a legal form in the head or foot of the text, skipping
// recipient and bank lines and the user's own company names.
std::optional<std::string> aus_text(std::string_view text, const std::vector<std::string>& eigene_namen);

// The extraction (changed or not) and whether the supplier was taken from the text.
std::pair<models::Extraction, bool> pruefen(models::Extraction extraction, std::string_view text,
                                            const std::vector<std::string>& eigene_namen);

}  // namespace fendrel::firmenname
