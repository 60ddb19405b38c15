// The verb `autostart`: the web interface started at login without a window,
// or that entry taken away again.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/shell/autostart.hpp"

namespace fendrel::cli {

namespace {

struct Optionen {
  std::string aktion;
  int port = 8000;
};

// The settings load comes before the action is checked, so without a config.toml even a mistyped
// action ends with exit 3, not the usage status. Only AutostartFehler is turned into a printed
// line and exit 1 here; other exceptions leave the verb.
int autostart_ausfuehren(const Optionen& o) {
  auto settings = settings_laden();
  if (o.aktion != "install" && o.aktion != "remove") {
    zeile("Erwartet: install oder remove");
    return EXIT_USAGE;
  }
  try {
    // Both calls return the sentence to print. The port matters for install alone; remove takes no
    // arguments.
    zeile(o.aktion == "install" ? autostart::install(settings.data_dir, o.port) : autostart::remove());
  } catch (const autostart::AutostartFehler& e) {
    zeile(e.what());
    return EXIT_ERROR;
  }
  return EXIT_OK;
}

}  // namespace

void verb_autostart(CLI::App& app, int& rc) {
  // Shared with the callback, because parsing fills the options after this function has returned.
  auto o = std::make_shared<Optionen>();
  auto* sc = app.add_subcommand("autostart", "Dauerbetrieb: Web-Oberfläche beim Login automatisch starten.");
  sc->add_option("ACTION", o->aktion, "install | remove")->required();
  sc->add_option("--port", o->port, "Port der Web-Oberfläche (1–65535)")->check(port_pruefung())->capture_default_str();
  sc->callback([&rc, o] { rc = autostart_ausfuehren(*o); });
}

}  // namespace fendrel::cli
