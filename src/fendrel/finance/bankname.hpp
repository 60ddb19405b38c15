#pragma once
// A readable name for the other party of a booking. Some banks put only a
// reference token (digits and capitals, or a slash-separated transfer code)
// into the counterparty field and the name into the posting text or the
// purpose; `name` finds the first of these texts that is a name once its
// leading tokens are dropped.
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::bankname {

// The trimmed text as a whole is only A-Z, digits, "/", ".", "_", "-" and
// holds at least one digit.
bool ist_kennung(const std::optional<std::string_view>& text);
// The words after the leading identifiers, joined with single spaces.
std::string ohne_kennung(const std::optional<std::string_view>& text);
// The name to show; possibly empty.
std::string name(const std::optional<std::string_view>& gegenpartei,
                 const std::optional<std::string_view>& buchungstext = std::nullopt,
                 const std::optional<std::string_view>& zweck = std::nullopt);

}  // namespace fendrel::bankname
