#pragma once
// A ZIP archive built in memory, every entry deflated, names in UTF-8.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::util {

// An entry name the archive can carry safely whatever it was made from: a
// relative path of its own parts, with backslashes read as separators, no
// empty, "." or ".." part, no control character and no drive colon, so that
// unpacking never writes outside the folder it unpacks into. "datei" when
// nothing is left. Every ZIP the program writes names its entries through it.
std::string zip_eintragsname(std::string_view name);

// (entry name, content) in the order given; a later entry of the same name
// replaces the earlier one. Throws std::runtime_error when libzip fails.
std::string zip_bauen(const std::vector<std::pair<std::string, std::string>>& eintraege);

}  // namespace fendrel::util
