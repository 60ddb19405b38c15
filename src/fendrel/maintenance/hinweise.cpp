#include "fendrel/maintenance/hinweise.hpp"

#include <algorithm>

#include "fendrel/core/config.hpp"

namespace fendrel::hinweise {

bool gueltige_kennung(const std::string& k) {
  if (k.empty() || k.size() > 64) return false;
  auto klein_oder_ziffer = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!klein_oder_ziffer(k.front())) return false;
  return std::all_of(k.begin(), k.end(), [&](char c) { return klein_oder_ziffer(c) || c == '-'; });
}

std::vector<std::string> ausgeblendet(const std::filesystem::path& data_dir) {
  return config::load_settings(data_dir).oberflaeche.ausgeblendete_hinweise();
}

std::vector<std::string> ausblenden(const std::filesystem::path& data_dir, const std::string& kennung) {
  if (!gueltige_kennung(kennung)) throw HinweisFehler("Keine gültige Kennung: '" + kennung + "'");
  auto settings = config::load_settings(data_dir);
  auto liste = settings.oberflaeche.ausgeblendete_hinweise();
  if (std::find(liste.begin(), liste.end(), kennung) == liste.end()) {
    liste.push_back(kennung);
    settings.oberflaeche.set_ausgeblendete_hinweise(liste);
    config::save_settings(settings);
  }
  return liste;
}

std::vector<std::string> zurueckholen(const std::filesystem::path& data_dir) {
  auto settings = config::load_settings(data_dir);
  if (!settings.oberflaeche.ausgeblendete_hinweise().empty()) {
    settings.oberflaeche.set_ausgeblendete_hinweise({});
    config::save_settings(settings);
  }
  return {};
}

}  // namespace fendrel::hinweise
