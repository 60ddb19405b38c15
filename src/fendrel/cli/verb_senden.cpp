// The `senden` verb: the file manager's "send to" entry hands files to the
// instance running on this data folder, which is started without a window
// when none runs; and the hidden `oeffnen`, which `fendrel FILE…` (a file
// opened with the program) becomes, showing the result in the app window.
// Neither needs a configuration or opens a database. Both end with 0 when
// the files arrived or none of them could be read (the sentence names the
// missing ones), 3 when no instance runs or could be started, 1 when the
// instance refused them.
#include <algorithm>
#include <string>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zustimmung.hpp"
#include "fendrel/shell/starter.hpp"
#include "fendrel/shell/weiterleitung.hpp"

namespace fendrel::cli {

namespace {

using Weitergabe = std::pair<std::string, bool> (*)(const std::vector<fs::path>&, const fs::path&,
                                                    const weiterleitung::Starter&);

int weitergeben(Weitergabe wie, const std::vector<std::string>& dateien) {
  std::vector<fs::path> pfade(dateien.begin(), dateien.end());
  const auto& st = state();
  // Without consent the instance would refuse the files: refused here,
  // before an instance is started for nothing.
  if (config::config_exists(st.data_dir)) {
    auto settings = config::load_settings(st.data_dir);
    settings.data_dir = st.data_dir;
    if (!zustimmung::noch_erteilt(settings)) {
      zeile(zustimmung::ZustimmungFehlt().what());
      return EXIT_ERROR;
    }
  }
  auto [satz, angekommen] =
      wie(pfade, st.data_dir, [&st] { return weiterleitung::starte_leise(st.data_dir, st.ordner_ausdruecklich); });
  starter::melde(satz, angekommen);
  if (angekommen) return EXIT_OK;
  // Nothing to send is no failure of the program: the sentence names the
  // missing files, and a file manager's entry need not show an error too.
  if (std::none_of(pfade.begin(), pfade.end(), [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec);
      }))
    return EXIT_OK;
  if (satz == i18n::gettext("fendrel läuft nicht. Bitte fendrel starten und noch einmal senden.")) return EXIT_DEPENDENCY;
  return EXIT_ERROR;  // the running instance refused the files
}

}  // namespace

void verb_senden(CLI::App& app, int& rc) {
  auto dateien = std::make_shared<std::vector<std::string>>();
  auto* sc = app.add_subcommand("senden", "Dateien an das laufende fendrel geben („An fendrel senden“ im Dateimanager).");
  sc->add_option("DATEIEN", *dateien, "Dateien, die fendrel ablegen soll")->required();
  sc->callback([&rc, dateien] { rc = weitergeben(weiterleitung::senden, *dateien); });
}

void verb_oeffnen(CLI::App& app, int& rc) {
  auto dateien = std::make_shared<std::vector<std::string>>();
  auto* sc = app.add_subcommand(std::string(OEFFNEN), "Dateien mit fendrel öffnen.");
  sc->group("");
  sc->add_option("DATEIEN", *dateien)->required();
  sc->callback([&rc, dateien] { rc = weitergeben(weiterleitung::oeffnen, *dateien); });
}

}  // namespace fendrel::cli
