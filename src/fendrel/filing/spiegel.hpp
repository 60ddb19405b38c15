#pragma once
// The mirror folder: the store's tree with the same names, holding only the
// documents (no sidecars), as hard links where the file system allows it and
// as copies across volumes. It is reconciled, not appended to: what is
// missing is added, what is extra is removed. Because the reconcile deletes
// what it does not know, its target is checked strictly.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"


namespace fendrel::spiegel {

// The hidden file in the mirror that lists the top-level entries the
// reconcile made, so that a later check does not take them for foreign.
inline constexpr std::string_view EIGENE_DATEI = ".fendrel-spiegel";

// Top folders of both store layouts, always recognised as the mirror's own.
inline constexpr std::array<std::string_view, 15> EIGENE_ORDNER = {
    "10_Buchhaltung", "_unklar",     "_nicht_lesbar", "_kein_beleg", "_unterlagen",
    "_sonstige",      "_eingang",    "Eingang",       "Nicht zugeordnet", "Finanzen",
    "Unternehmen",    "Kunden",      "Projekte",      "Privat",      "Vorlagen"};

struct Bericht {
  std::string ziel;
  int verknuepft = 0;
  int kopiert = 0;
  int entfernt = 0;
  int unveraendert = 0;
  std::vector<std::string> fehler;
  int dazu() const { return verknuepft + kopiert; }
};

// "" when the target is acceptable (or empty: no mirror), else the sentence against it.
std::string pruefe_ziel(std::string_view pfad, const config::Settings& settings);
// Reconciles the mirror with the store; the given target or the setting.
Bericht abgleichen(const config::Settings& settings, const std::optional<std::string>& ziel = std::nullopt);

// The road's step after every processing run that did work: reconciles the
// mirror; refused targets and failed files are logged, the run goes on.
void nach_lauf(const config::Settings& settings);

}  // namespace fendrel::spiegel
