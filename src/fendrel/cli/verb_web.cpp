// `fendrel web`: the web interface without a window, on a fixed port; it
// waits while another instance serves the data folder.
#include <memory>

#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/shell/starter.hpp"

namespace fendrel::cli {

void verb_web(CLI::App& app, int& rc) {
  auto port = std::make_shared<int>(starter::PORT_ERSTER);
  auto nicht_oeffnen = std::make_shared<bool>(false);
  auto* sc = app.add_subcommand("web", "Lokale Web-Oberfläche starten (nur 127.0.0.1).");
  sc->add_option("--port", *port, "Port der Web-Oberfläche (1–65535)")->check(port_pruefung())->capture_default_str();
  sc->add_flag("--no-open", *nicht_oeffnen, "Browser nicht öffnen");
  sc->callback([&rc, port, nicht_oeffnen] {
    auto& st = state();
    rc = starter::web(st.data_dir, st.ordner_ausdruecklich, *port, *nicht_oeffnen);
  });
}

}  // namespace fendrel::cli
