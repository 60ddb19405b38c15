#pragma once
// Pre-check before the model: a text with fewer digits than a date and an
// amount need cannot hold a booking, so the model is not asked. Every other
// sign (a currency, a bookkeeping word) only ever lets a text through.
#include <string>
#include <string_view>
#include <utility>

namespace fendrel::util {
class Regex;
}

namespace fendrel::vorpruefung {

inline constexpr int MIN_ZIFFERN = 8;

// A currency sign or code; also used by the category decision before the model.
const util::Regex& WAEHRUNG();
// A word typical of bookkeeping documents.
const util::Regex& BELEGWORT();

// Number of digit characters (any script, superscripts included).
int ziffern(std::string_view text);

// (worth asking the model, reason): "waehrung", "belegwort", "genug_zahlen"
// or "zu_wenig_zahlen".
std::pair<bool, std::string> lohnt_extraktion(std::string_view text);

}  // namespace fendrel::vorpruefung
