#pragma once
// Average monthly spend per business partner over the last complete months,
// from outgoing bookings of checked statements and business expense
// documents. A document to which a payment is matched counts through its
// booking; an unmatched document that an unmatched booking might pay counts
// too but makes the partner's average provisional. Only reads.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::durchschnitte {

inline constexpr int MONATE_MIN = 1, MONATE_MAX = 120;

// That many complete months before the current one, oldest first.
std::vector<std::string> volle_monate(std::string_view heute, std::int64_t anzahl);
// Equal, or one begins with the other followed by a blank.
bool verwandt(std::string_view a, std::string_view b);
util::Json ermittle(db::Connection& conn, const std::vector<std::int64_t>& konten_ids, std::int64_t monate,
                    std::string_view heute);

}  // namespace fendrel::durchschnitte
