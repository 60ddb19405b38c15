// The `senden` verb: the Send To entry hands files to the instance running
// on this data folder. It needs no configuration and opens no database.
#include <string>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/filing/teilen.hpp"

namespace fendrel::cli {

void verb_senden(CLI::App& app, int& rc) {
  auto dateien = std::make_shared<std::vector<std::string>>();
  auto* sc = app.add_subcommand("senden", "Dateien an das laufende fendrel geben („Senden an“ im Explorer).");
  sc->add_option("DATEIEN", *dateien, "Dateien, die fendrel ablegen soll")->required();
  sc->callback([&rc, dateien] {
    std::vector<fs::path> pfade(dateien->begin(), dateien->end());
    auto [satz, angekommen] = teilen::senden(pfade, state().data_dir);
    starter::melde(satz, angekommen);
    rc = EXIT_OK;
  });
}

}  // namespace fendrel::cli
