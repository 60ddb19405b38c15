// The hidden verb `aufraeumen`, run by the uninstaller: removes downloaded
// installers and, with `--ausstattung`, the program's own model service with
// its models. Documents and the database stay. It needs no configuration and
// cleans the folder named by the environment or the pointer, never the one
// of `--data-dir`.
#include <cmath>
#include <memory>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/maintenance/aktualisieren.hpp"
#include "fendrel/maintenance/ausstattung.hpp"

namespace fendrel::cli {

void verb_aufraeumen(CLI::App& app, int& rc) {
  auto ausstattung_auch = std::make_shared<bool>(false);
  auto* sc = app.add_subcommand("aufraeumen", "");
  sc->group("");
  sc->add_flag("--ausstattung", *ausstattung_auch, "Auch Ollama und die Modelle entfernen");
  sc->callback([&rc, ausstattung_auch] {
    const auto ordner = config::resolve_data_dir();
    std::uint64_t frei = aktualisieren::aufraeumen(ordner);
    if (*ausstattung_auch) frei += ausstattung::entfernen(ordner);
    if (state().json) {
      emit_json(util::Json{{"data_dir", ordner.string()}, {"frei_bytes", frei}});
    } else {
      auto mb = static_cast<long long>(std::llround(static_cast<double>(frei) / 1048576.0));
      zeile(std::to_string(mb) + " MB freigegeben aus " + ordner.string());
      zeile("Belege und Datenbank bleiben unberührt.");
    }
    rc = EXIT_OK;
  });
}

}  // namespace fendrel::cli
