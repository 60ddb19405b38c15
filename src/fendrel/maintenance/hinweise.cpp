/*
 * Reads and changes the list of dismissed hint ids kept in the interface section of the settings.
 * Both changing calls go through one helper, which hands the current list to a callback and saves
 * only when that callback reports a change. The plain query loads the settings and takes no part
 * in this.
 */
#include "fendrel/maintenance/hinweise.hpp"

#include <algorithm>
#include <functional>

#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"

namespace fendrel::hinweise {

namespace {

// Each change is a load-modify-save under the settings lock, so a hint
// dismissed while another window saves a section is never lost. The save
// happens only when the list really changes.
std::vector<std::string> aendern(const std::filesystem::path& data_dir,
                                 const std::function<bool(std::vector<std::string>&)>& aenderung) {
  std::vector<std::string> ergebnis;
  config::update_settings_wenn(data_dir, [&](config::Settings& s) {
    auto liste = s.oberflaeche.ausgeblendete_hinweise();
    // The callback's answer is also the save flag. The list is copied out either way, so callers
    // get it whole even when nothing was written.
    bool geaendert = aenderung(liste);
    if (geaendert) s.oberflaeche.set_ausgeblendete_hinweise(liste);
    ergebnis = liste;
    return geaendert;
  });
  return ergebnis;
}

}  // namespace

bool gueltige_kennung(std::string_view k) {
  if (k.empty() || k.size() > 64) return false;
  auto klein_oder_ziffer = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!klein_oder_ziffer(k[0])) return false;
  // The first character was checked on its own because a hyphen may not lead: "a-1" passes, "-a"
  // does not.
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return klein_oder_ziffer(c) || c == '-'; });
}

std::vector<std::string> ausgeblendet(const std::filesystem::path& data_dir) {
  return config::load_settings(data_dir).oberflaeche.ausgeblendete_hinweise();
}

std::vector<std::string> ausblenden(const std::filesystem::path& data_dir, const std::string& kennung) {
  if (!gueltige_kennung(kennung)) throw HinweisFehler(i18n::gettext("Keine gültige Kennung: ") + "'" + kennung + "'");
  return aendern(data_dir, [&](std::vector<std::string>& liste) {
    if (std::find(liste.begin(), liste.end(), kennung) != liste.end()) return false;
    liste.push_back(kennung);
    return true;
  });
}

std::vector<std::string> zurueckholen(const std::filesystem::path& data_dir) {
  return aendern(data_dir, [](std::vector<std::string>& liste) {
    // Read before clear(); afterwards the list would look empty in every case and the change would
    // not be saved.
    bool war_leer = liste.empty();
    liste.clear();
    return !war_leer;
  });
}

}  // namespace fendrel::hinweise
