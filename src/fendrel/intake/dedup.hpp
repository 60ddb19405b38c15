#pragma once
// Near duplicates: the same invoice scanned twice, which the checksum at
// intake cannot see because the two files differ in their bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"

namespace fendrel::dedup {

// Share of common digit tokens two texts need to count as one document.
inline constexpr double TEXT_AEHNLICHKEIT = 0.9;

// Case-folded, then everything but a-z and 0-9 removed ("RE-2023-001" and
// "re 2023 001" both give "re2023001"; ä or é go as well).
std::string normalisieren(std::string_view text);

// Jaccard index of the digit tokens of two texts; 0 when either has none.
double zahlen_aehnlichkeit(std::string_view a, std::string_view b);

// The lowest id of another active document, not itself marked as a
// duplicate, that this one likely repeats: the same normalised supplier and
// either the same normalised invoice number (when both have one; different
// numbers never match), or, when a number is missing, the same date and
// gross amount and texts whose digit tokens agree to at least 90 %. Two
// genuine purchases in one shop on one day for one amount differ in their
// till numbers and times, and in doubt nothing is marked: an overlooked
// duplicate stays visible, a wrongly shelved document drops out of the sums.
// Without a supplier there is no search.
std::optional<std::int64_t> find_duplicate_of(db::Connection& conn, std::int64_t document_id,
                                              const models::Extraction& extraction, std::string_view text);

}  // namespace fendrel::dedup
