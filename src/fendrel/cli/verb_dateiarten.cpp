// The verb `dateiarten`: file kind and capture date filled in from the
// stored files.
#include <optional>
#include <string>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/intake/dateiart.hpp"

namespace fendrel::cli {

namespace {

int dateiarten_ausfuehren(bool alle) {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  // The total is not known before the operation has counted the files.
  Fortschritt anzeige(true);
  anzeige.beginnen("Dateien ansehen", 0);
  auto fortschritt = [&](std::int64_t fertig, std::int64_t gesamt) { anzeige.setzen(fertig, gesamt, "Dateien ansehen"); };
  auto n = dateiart::nachtragen(conn, settings, alle, std::nullopt, fortschritt);
  anzeige.beenden(true);
  zeile(std::to_string(n.gesetzt) + " Dateien eingeteilt, " + std::to_string(n.mit_datum) + " mit Aufnahmedatum.");
  if (n.ohne_datei > 0)
    zeile(gelb(std::to_string(n.ohne_datei) + " Dateien fehlen im Store und wurden übersprungen."));
  if (n.geprueft == 0) zeile(matt("Nichts nachzutragen, alles ist eingeteilt."));
  return EXIT_OK;
}

}  // namespace

void verb_dateiarten(CLI::App& app, int& rc) {
  auto alle = std::make_shared<bool>(false);
  auto* sc = app.add_subcommand("dateiarten", "Dateiart und Aufnahmedatum aus den Dateien nachtragen.");
  sc->add_flag("--alle", *alle, "Auch schon eingeteilte Dateien neu ansehen");
  sc->callback([&rc, alle] { rc = dateiarten_ausfuehren(*alle); });
}

}  // namespace fendrel::cli
