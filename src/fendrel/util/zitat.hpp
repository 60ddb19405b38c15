#pragma once
// Text handed to another program as one word or field: beside sh_zitat and
// cmd_zitat of text.hpp, a PowerShell word and a CSV field.
#include <string>
#include <string_view>

namespace fendrel::util {

// One word for PowerShell: in single quotes, a quote inside doubled.
std::string ps_zitat(std::string_view s);
// One CSV field: in double quotes, a quote inside doubled, when it holds the
// separator, a quote or a line break; else as it is.
std::string csv_feld(std::string_view s, char trenner = ';');

}  // namespace fendrel::util
