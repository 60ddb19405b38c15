#pragma once
// The frame routes of /api (change stamp, sidebar, consent).
#include "fendrel/util/json.hpp"

namespace fendrel::api {

// The sidebar entries in their order with the badges of the counters
// (a missing counter counts as 0; a badge only for a number other than 0).
util::Json nav(const util::Json& zaehler);

}  // namespace fendrel::api
