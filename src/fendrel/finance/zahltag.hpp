#pragma once
// Repairs one known misreading: the date of payment printed on a receipt
// taken for the due date. When the due date lies before the document date and
// exactly that date follows a payment word in the text, it is the payment date.
#include <string_view>
#include <utility>

#include "fendrel/core/models.hpp"

namespace fendrel::zahltag {

// (extraction, changed); the input is never changed, a changed result is a copy.
std::pair<models::Extraction, bool> korrigieren(models::Extraction extraction, std::string_view text);

}  // namespace fendrel::zahltag
