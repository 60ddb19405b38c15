#pragma once
// The change stamp the pages poll: SQLite's data_version seen by a private
// read-only connection, joined with the modification times of given files
// (config.toml). It moves with every commit of any connection or process and
// when the database file is replaced; polls between commits repeat the last
// answer without asking SQLite. Never fails; safe from any thread.
#include <filesystem>
#include <string>
#include <vector>

namespace fendrel::config {
struct Settings;
}

namespace fendrel::datenstand {

// "<counter>.<data_version>" (empty when the database file is missing),
// then per file "." and its mtime in nanoseconds, or "-" when unreadable.
std::string kennung(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& files = {});

// The stamp the API route serves: the settings' database and config.toml.
std::string kennung(const config::Settings& settings);

// Closes the module's connection; the next kennung opens a new one.
void schliessen();

}  // namespace fendrel::datenstand
