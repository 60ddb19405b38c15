#pragma once
// Sort keys for texts shown to people: letters in the order of the given
// language, case and accents alike ("müller" beside "Muller"), digit runs by
// their value ("RE-2" before "RE-10"). Two keys compare by their bytes
// (std::string's operator<), so a long list is sorted without asking ICU
// once per comparison. Invalid UTF-8 sorts as U+FFFD.
#include <string>
#include <string_view>

namespace fendrel::util {

// `sprache` is a language code ("de", "en"); an unknown one sorts as ICU's root order.
std::string sortierschluessel(std::string_view text, const std::string& sprache);

}  // namespace fendrel::util
