#pragma once
// The program's version and release date, and the build record bauinfo.json
// that the packaging step leaves beside the program.
#include <filesystem>
#include <string_view>

#include "fendrel/build_info.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::bauinfo {

inline constexpr std::string_view VERSION = build_info::version;
inline constexpr std::string_view VEROEFFENTLICHT = build_info::veroeffentlicht;  // YYYY-MM-DD

// bauinfo.json beside the executable.
std::filesystem::path pfad();
// The record ({commit, zweig, geaendert, entwicklungsbau, version, gebaut_am,
// oberflaeche_sha256}); an empty object when the file is missing or unreadable.
util::Json lesen();
util::Json lesen(const std::filesystem::path& datei);

}  // namespace fendrel::bauinfo
