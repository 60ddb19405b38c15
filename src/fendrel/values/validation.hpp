#pragma once
// Arithmetic checks of an extraction: the model never calculates, so the
// sums, VAT amounts, dates and currency are recomputed and tested here and
// reported as coded findings.
#include <chrono>
#include <optional>

#include "fendrel/core/config.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::validation {

// Today's local calendar date.
models::Date heute();

// Cent difference of a decimal difference: times 100, to the nearest whole
// number with ties to the even neighbour (0.025 -> 2, 0.035 -> 4).
int64_t cent_differenz(const util::Decimal& differenz);

// The findings in the order the checks run; status WARNING when any finding
// is a warning. With `kopf_bestaetigt` (a person saved net, VAT and gross by
// hand) and a header that adds up, line-level findings become infos.
models::ValidationReport validate_extraction(const models::Extraction& extraction,
                                             const config::ValidationConfig& settings,
                                             std::optional<models::Date> today = std::nullopt,
                                             bool kopf_bestaetigt = false);

}  // namespace fendrel::validation
