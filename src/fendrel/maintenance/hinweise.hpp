#pragma once
// The explanations a user has dismissed once read. The list lives in the
// settings, so a hint dismissed on the computer stays dismissed on the phone.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"

namespace fendrel::hinweise {

// An id that is not of the form ^[a-z0-9][a-z0-9-]{0,63}$.
class HinweisFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
};

bool gueltige_kennung(std::string_view kennung);

std::vector<std::string> ausgeblendet(const std::filesystem::path& data_dir);
// Appends the id once; an id already listed writes nothing. Returns the whole list.
std::vector<std::string> ausblenden(const std::filesystem::path& data_dir, const std::string& kennung);
// Empties the list (writes only when it was not empty); returns the empty list.
std::vector<std::string> zurueckholen(const std::filesystem::path& data_dir);

}  // namespace fendrel::hinweise
