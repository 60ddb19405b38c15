#pragma once
// The way out of sample data: a data folder holding beispiele.json holds
// invented samples; `entfernen` removes exactly what they created and brings
// back an own installation that was set aside in beispiele-sicherung.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fendrel/util/fehler.hpp"

namespace fendrel::db {
class Connection;
}

namespace fendrel::beispiele {

inline constexpr std::string_view MARKE = "beispiele.json";
inline constexpr std::string_view EINGANG = "beispiele-eingang";
inline constexpr std::array<std::string_view, 7> ANGELEGT = {
    "config.toml", "beispiele.json", "beispiele-eingang", "database", "dokumente", "output", "backups"};
inline constexpr std::string_view SICHERUNG = "beispiele-sicherung";
inline constexpr std::array<std::string_view, 5> WEGGELEGT = {"config.toml", "database", "dokumente", "output",
                                                              "backups"};

class BeispielFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

// Fills the data folder with the invented stock of a small photo studio
// (settings, source files, store copies and a database with read documents
// of several kinds); an own installation is set aside first and comes back
// with `entfernen`. Refused when the folder holds sample data already.
void anlegen(const std::filesystem::path& data_dir);

bool markiert(const std::filesystem::path& data_dir);
bool weggelegt(const std::filesystem::path& data_dir);
// Removes the samples and brings a set-aside installation back. Errors while
// removing folders are ignored; an error on a single file or while moving
// back passes on, and the steps done so far stay done.
void entfernen(const std::filesystem::path& data_dir);
// Documents that do not come from the samples.
std::int64_t eigene_belege(db::Connection& conn);

}  // namespace fendrel::beispiele
