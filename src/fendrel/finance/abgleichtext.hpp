#pragma once
// The two ways booking texts are compared with what a document says: an
// invoice number is looked for in the text squeezed to lower-case letters and
// digits ("RE-2026/001" is found in "re2026001"), and names are compared as
// sets of words of three or more characters.
#include <set>
#include <string>
#include <string_view>

namespace fendrel::abgleichtext {

// Lower-case ASCII letters and digits only; everything else is dropped.
std::string knapp(std::string_view s);

// Words of at least three bytes, lower-cased; bytes of non-ASCII letters stay
// inside their word so that "Müller" is one word.
std::set<std::string> woerter(std::string_view s);

}  // namespace fendrel::abgleichtext
