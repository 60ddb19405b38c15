#pragma once
// Dismissed hints, kept in the settings (`oberflaeche.ausgeblendete_hinweise`)
// so that a hint dismissed on one device stays dismissed on every other.
#include <filesystem>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::hinweise {

// An id that is not 1 to 64 characters of a-z, 0-9 and "-" starting with a letter or digit.
class HinweisFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

bool gueltige_kennung(const std::string& kennung);
std::vector<std::string> ausgeblendet(const std::filesystem::path& data_dir);
// Appends the id once (config.toml is written only when it changes); the whole list.
std::vector<std::string> ausblenden(const std::filesystem::path& data_dir, const std::string& kennung);
// Shows every hint again; the empty list.
std::vector<std::string> zurueckholen(const std::filesystem::path& data_dir);

}  // namespace fendrel::hinweise
