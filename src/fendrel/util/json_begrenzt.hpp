#pragma once
// JSON text from outside (request bodies), read with a bound on nesting.
#include <string_view>

#include "fendrel/util/json.hpp"

namespace fendrel::util {

// The deepest nesting accepted in JSON from outside.
inline constexpr int MAX_TIEFE_AUSSEN = 64;

// Like loads, but arrays and objects nested deeper than `hoechste_tiefe`
// throw JsonError before anything is built, so that no recursive walk over
// the value can run out of stack. Malformed text throws the parser's error.
Json loads_begrenzt(std::string_view text, int hoechste_tiefe = MAX_TIEFE_AUSSEN);

}  // namespace fendrel::util
