// The verb `kategorie-vorschau`: documents of the stock whose category may
// be disputed, each with a proposal. It only reads.
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/intake/kategorie.hpp"

namespace fendrel::cli {

namespace {

int kategorie_vorschau_ausfuehren() {
  auto settings = settings_laden();
  std::vector<kategorie::Fall> faelle;
  {
    auto conn = conn_oeffnen(settings);
    faelle = kategorie::vorschau(conn);
  }
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& f : faelle) liste.push_back(f.to_json());
    emit_json(liste);
    return EXIT_OK;
  }
  if (faelle.empty()) {
    zeile("Keine strittigen Bestandsfälle.");
    return EXIT_OK;
  }
  std::vector<std::vector<std::string>> zeilen;
  for (const auto& f : faelle)
    zeilen.push_back({std::to_string(f.id), f.name, f.gruppe, f.vorschlag.value_or("unklar"), f.grund});
  tabelle("", {"#", "Datei", "Gruppe", "Vorschlag", "Grund"}, zeilen);
  zeile("Nur eine Vorschau. Einordnen geht je Datei in der Detailansicht oder mit „Neu auswerten“; fendrel stellt "
        "nichts von selbst um.");
  return EXIT_OK;
}

}  // namespace

void verb_kategorie_vorschau(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("kategorie-vorschau",
                                "Strittige Einordnungen im Bestand mit Vorschlag zeigen (nur Vorschau, ändert nichts).");
  sc->callback([&rc] { rc = kategorie_vorschau_ausfuehren(); });
}

}  // namespace fendrel::cli
