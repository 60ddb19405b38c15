#pragma once
// The text of a JSON answer, in one place: the web frame writes every JSON
// answer with it, and a page state that keeps parts of its answer already
// written (to answer many reads without writing thousands of rows again)
// writes those parts with it too.
#include <string>
#include <string_view>

#include "fendrel/util/json.hpp"

namespace fendrel::util {

// Compact, UTF-8 kept; a value holding invalid UTF-8 (a file name) is
// written as lesbar shows it. Written in parts, an array or object gives
// the same bytes as written whole.
std::string antworttext(const Json& value);
// One string as antworttext writes it, quotes included, appended to `out`.
void antworttext_anhaengen(std::string& out, std::string_view s);

}  // namespace fendrel::util
