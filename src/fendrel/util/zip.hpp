#pragma once
// A ZIP archive built in memory, every entry deflated, names in UTF-8.
#include <string>
#include <utility>
#include <vector>

namespace fendrel::util {

// (entry name, content) in the order given; a later entry of the same name
// replaces the earlier one. Throws std::runtime_error when libzip fails.
std::string zip_bauen(const std::vector<std::pair<std::string, std::string>>& eintraege);

}  // namespace fendrel::util
