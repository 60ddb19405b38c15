#pragma once
// The readable sentences of the review-reason codes, as pages show them.
#include <string>
#include <vector>

#include "fendrel/util/json.hpp"

namespace fendrel::web {

// The translated sentence of one code; an unknown code stays as it is.
std::string grund_satz(const std::string& code);
// A list of codes, or that list as JSON text (null: empty), as one line of
// sentences joined by ", "; unreadable JSON gives "".
std::string gruende(const util::Json& codes_oder_text);

}  // namespace fendrel::web
