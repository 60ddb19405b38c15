#pragma once
// "Alle Daten entfernen": empties the data folder so that the program starts
// again from its set-up while it keeps running. Only for a stock that the
// deletion protection lets go (empty, or configuration only); the running
// instance's mark, the program's own model service and downloaded installers
// stay. The caller holds the processing lock for the whole operation.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/i18n.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::zuruecksetzen {

namespace fs = std::filesystem;

// The word that confirms it, shown and typed in the page's language; the
// German one is taken in every language.
inline constexpr std::string_view BESTAETIGUNG = i18n::vormerken("ALLES LÖSCHEN");

// "backups" then "logs": {name, da, groesse}.
util::Json betroffene_ordner(const fs::path& data_dir);

// What was removed: entry names of the data folder and "Zugangsdaten: <kind>"
// per removed credential. Throws datenhaltung::AufbewahrungFehler before any
// change when the stock is protected; a file-system error when something
// could not be removed (what went before stays removed; config.toml goes last).
std::vector<std::string> alles_entfernen(const fs::path& data_dir, bool sicherungen_behalten = false);

}  // namespace fendrel::zuruecksetzen
