#pragma once
// Name hiding for lines that leave the device in an error report.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::fehlerbericht {

// The file endings the program takes in (config::supported_extensions()).
const std::vector<std::string>& standard_endungen();

// The line with every occurrence of the data folder's full path replaced by
// its last component, and every document file name (a run without white
// space and slashes, not preceded by a word character or a dot, ending in a
// supported extension at a word boundary) replaced by "<name:N>" plus the
// extension in lower case, N being the length of the name in characters
// (quotes are never part of a name).
// A name in a path is masked whole: blanks inside the last path component
// do not end it, so "…/Rechnung Müller.pdf" keeps no word of the name.
// Time stamps, module names and error texts stay. Never throws.
std::string ohne_namen(std::string_view zeile, const std::filesystem::path& data_dir,
                       const std::vector<std::string>& endungen = standard_endungen());

}  // namespace fendrel::fehlerbericht
