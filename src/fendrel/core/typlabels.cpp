/*
 * Finds a type's label by a linear, case-sensitive scan of TYPE_LABELS.
 */
#include "fendrel/core/typlabels.hpp"

namespace fendrel::typlabels {

std::optional<std::string_view> type_label(std::string_view typ) {
  for (const auto& [k, v] : TYPE_LABELS)
    if (k == typ) return v;
  return std::nullopt;
}

}  // namespace fendrel::typlabels
