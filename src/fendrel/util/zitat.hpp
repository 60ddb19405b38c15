#pragma once
// Text handed to another program as one word or field: a word for a POSIX
// shell, a Windows batch file or PowerShell, and a CSV field.
#include <string>
#include <string_view>

namespace fendrel::util {

// One word for a POSIX shell script: in single quotes, a quote inside as '\''.
std::string sh_zitat(std::string_view s);
// One word for a Windows batch file: in double quotes, % doubled so that no
// variable is expanded.
std::string cmd_zitat(std::string_view s);
// One word for PowerShell: in single quotes, a quote inside doubled.
std::string ps_zitat(std::string_view s);
// One CSV field: in double quotes, a quote inside doubled, when it holds the
// separator, a quote or a line break; else as it is.
std::string csv_feld(std::string_view s, char trenner = ';');

}  // namespace fendrel::util
