// The `senden` verb: the Send To entry hands files to the instance running
// on this data folder. It needs no configuration and opens no database.
// Ends with 0 when the files arrived, 4 without a readable file, 3 when no
// instance runs, 1 when the instance refused them.
#include <string>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/shell/weiterleitung.hpp"

namespace fendrel::cli {

void verb_senden(CLI::App& app, int& rc) {
  auto dateien = std::make_shared<std::vector<std::string>>();
  auto* sc = app.add_subcommand("senden", "Dateien an das laufende fendrel geben („Senden an“ im Explorer).");
  sc->add_option("DATEIEN", *dateien, "Dateien, die fendrel ablegen soll")->required();
  sc->callback([&rc, dateien] {
    std::vector<fs::path> pfade(dateien->begin(), dateien->end());
    auto [satz, angekommen] = weiterleitung::senden(pfade, state().data_dir);
    starter::melde(satz, angekommen);
    if (angekommen) {
      rc = EXIT_OK;
    } else if (satz == i18n::gettext("Keine Datei ausgewählt.")) {
      rc = EXIT_NOTHING;
    } else if (satz == i18n::gettext("fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.")) {
      rc = EXIT_DEPENDENCY;
    } else {
      rc = EXIT_ERROR;  // the running instance refused the files
    }
  });
}

}  // namespace fendrel::cli
