// The verb `doctor`: the checks of the program's surroundings with their repair hints.
#include <CLI/CLI.hpp>

#include <algorithm>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/maintenance/doctor.hpp"

namespace fendrel::cli {

namespace {

int doctor_ausfuehren(bool ohne_probe) {
  // A check creates nothing: on a data folder that is not there the checks
  // say so instead of laying out a new one (and its log) under that name.
  std::error_code ec;
  const bool da = fs::is_directory(state().data_dir, ec);
  auto settings = settings_laden(false, da);
  auto ergebnisse = doctor::run_all(settings, !ohne_probe);
  bool alle_ok = std::all_of(ergebnisse.begin(), ergebnisse.end(), [](const auto& r) { return r.ok; });
  if (state().json) {
    util::Json liste = util::Json::array();
    for (const auto& r : ergebnisse) liste.push_back(r.to_json());
    emit_json(liste);
  } else {
    for (const auto& r : ergebnisse) {
      zeile((r.ok ? gruen("✓") : rot("✗")) + " " + r.name + ": " + r.message);
      if (!r.ok && !r.fix.empty()) zeile("   → " + r.fix);
    }
    zeile();
    zeile(std::string(alle_ok ? DOCTOR_OK : DOCTOR_FAIL));
  }
  return alle_ok ? EXIT_OK : EXIT_DEPENDENCY;
}

}  // namespace

void verb_doctor(CLI::App& app, int& rc) {
  auto ohne = std::make_shared<bool>(false);
  auto* sc = app.add_subcommand("doctor", "Prüft Tesseract, Sprachpakete, Ollama, Modelle und den Datenordner.");
  sc->add_flag("--no-roundtrip", *ohne, "LLM-Probe überspringen (schneller)");
  sc->callback([&rc, ohne] { rc = doctor_ausfuehren(*ohne); });
}

}  // namespace fendrel::cli
