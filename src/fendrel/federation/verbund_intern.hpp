#pragma once
// What the parts of module verbund share among themselves.
#include <filesystem>
#include <mutex>

#include "fendrel/util/json.hpp"

namespace fendrel::verbund {

// verbund.json as an object: {} when missing; VerbundFehler when unreadable.
util::Json datei_lesen(const std::filesystem::path& data_dir);
void datei_schreiben(const std::filesystem::path& data_dir, const util::Json& j);
// Guards every read-modify-write of verbund.json.
std::recursive_mutex& datei_sperre_extern();

}  // namespace fendrel::verbund
