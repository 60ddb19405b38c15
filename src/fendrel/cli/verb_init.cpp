// The verb `init`: the set-up wizard (source folders, model, own company
// names, background operation), or the defaults with --yes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/maintenance/ausstattung.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

// Reads one answer; end of input ends the call like an interrupt.
std::string frage(const std::string& text, const std::string& vorgabe, bool vorgabe_zeigen = true) {
  auto t = util::strip(eingabe_fragen(vorgabe_zeigen && !vorgabe.empty() ? text + " [" + vorgabe + "]" : text));
  return t.empty() ? vorgabe : std::string(t);
}

bool ja_nein(const std::string& text, bool vorgabe) {
  for (;;) {
    auto a = util::lower(frage(text + (vorgabe ? " [J/n]" : " [j/N]"), "", false));
    if (a.empty()) return vorgabe;
    if (a == "j" || a == "ja" || a == "y" || a == "yes") return true;
    if (a == "n" || a == "nein" || a == "no") return false;
  }
}

std::vector<std::string> komma_liste(const std::string& text) {
  std::vector<std::string> teile;
  std::stringstream ss(text);
  std::string t;
  while (std::getline(ss, t, ',')) {
    auto s = std::string(util::strip(t));
    if (!s.empty()) teile.push_back(s);
  }
  return teile;
}

int init_ausfuehren(bool yes) {
  auto& st = state();
  auto settings = config::load_settings(st.data_dir);
  auto ram = ausstattung::arbeitsspeicher_gb();
  auto [modell, groesse] = config::recommend_model(ram);
  if (yes) {
    if (std::string(util::strip(settings.llm.model())).empty()) settings.llm.set_model(modell);
  } else {
    zeile(fett("fendrel Einrichtung") + " · Datenordner: " + st.data_dir.string());
    zeile();
    std::string vorgabe;
    for (const auto& q : settings.paths.inbox()) vorgabe += (vorgabe.empty() ? "" : ", ") + q;
    if (vorgabe.empty()) {
      const char* home = std::getenv("HOME");
      vorgabe = (fs::path(home ? home : "") / "Dokumente" / "Belege").string();
    }
    auto quellen = komma_liste(frage("Quellordner mit Belegen (mehrere mit Komma trennen)", vorgabe));
    settings.paths.set_inbox(quellen);
    zeile();
    char ram_text[32];
    std::snprintf(ram_text, sizeof ram_text, "%.0f", ram);
    zeile(std::string("Erkannter Arbeitsspeicher: ") + ram_text + " GB → empfohlenes Modell: " + fett(modell) +
          " (Download ~" + groesse + ")");
    settings.llm.set_model(frage("LLM-Modell", modell));
    settings.company.set_names(komma_liste(frage("Eigene Firmennamen (Komma-getrennt)", "")));
    bool dauer = ja_nein("Dauerbetrieb aktivieren (automatischer Scan im Hintergrund)?", true);
    settings.scheduler.set_enabled(dauer);
    if (dauer) {
      auto intervall = frage("Scan-Intervall in Minuten", "30");
      try {
        settings.scheduler.set_process_interval_minutes(std::stoll(intervall));
      } catch (const std::exception&) {
        std::cerr << "Keine ganze Zahl: " << intervall << "\n";
        throw Ende(EXIT_USAGE);
      }
      settings.scheduler.set_backup_time(frage("Tägliches Backup um (HH:MM, leer = aus)", "03:00"));
    }
  }
  settings.data_dir = st.data_dir;
  settings.ensure_dirs();
  auto pfad = config::save_settings(settings);
  { auto conn = conn_oeffnen(settings); }
  zeile();
  zeile("Konfiguration gespeichert: " + pfad.string());
  zeile("Nächster Schritt:  fendrel doctor");
  return EXIT_OK;
}

}  // namespace

void verb_init(CLI::App& app, int& rc) {
  auto yes = std::make_shared<bool>(false);
  auto* sc = app.add_subcommand("init", "Einrichtungs-Wizard: Ordner, Modell, Backup, Dauerbetrieb.");
  sc->add_flag("--yes", *yes, "Defaults ohne Rückfragen übernehmen");
  sc->callback([&rc, yes] { rc = init_ausfuehren(*yes); });
}

}  // namespace fendrel::cli
