#pragma once
// What the asset register page and the document page's asset window share:
// an asset with its values in one year, the table of useful lives, and the
// rule for the asset form's whole numbers.
#include <cstdint>

#include "fendrel/finance/anlagen.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::api {

// The asset with its depreciation, months and residual value in `jahr`. The
// register lists the total months of use; the document page names the year.
enum class AnlageSicht { register_, beleg };
util::Json anlage_json(const anlagen::Anlagegut& a, int jahr, AnlageSicht sicht);

// The suggested useful lives: `name` and `hinweis` translated, `jahre`.
util::Json nutzungsdauer_json();

// A whole number of the body; anything else counts as 0 (and is then refused
// by the checks of the asset register).
std::int64_t ganze_zahl(const util::Json& werte, const char* schluessel);

}  // namespace fendrel::api
