// The verbs of `ordner`: the folder tree of the document store, a new
// folder, documents moved into a folder, the filing scheme carried out, and
// a folder chosen in the system dialog as a source folder or backup target.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/filing/filing.hpp"
#include "fendrel/shell/folderpicker.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::cli {

namespace {

int liste() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto baum = filing::folder_tree(conn, settings);
  auto knoten = filing::flatten(baum);
  if (state().json) {
    util::Json out = util::Json::array();
    for (const auto* k : knoten) out.push_back({{"pfad", k->path}, {"anzahl", k->count}, {"gesamt", k->total}});
    emit_json(out);
    return EXIT_OK;
  }
  for (const auto* k : knoten) {
    std::string zahl = k->total == 0 ? "·" : std::to_string(k->total);
    // Right-aligned in five columns; "·" is one column but two bytes.
    if (k->total == 0) zahl.insert(0, 4, ' ');
    else if (zahl.size() < 5) zahl.insert(0, 5 - zahl.size(), ' ');
    zeile(zahl + "  " + std::string(2 * static_cast<std::size_t>(k->depth()), ' ') + k->name);
  }
  zeile();
  zeile(matt("Dokumentordner: " + settings.store_dir().string()));
  return EXIT_OK;
}

// A folder named on the command line lies inside the document store. A step
// up or a path from the root would be shortened by the store's own check
// into another folder than the one named ("/etc/x" into "etc/x", "../../x"
// into "x"), so both are refused with a sentence instead.
std::optional<std::string> ordner_verweigert(const std::string& roh) {
  const auto pfad = util::strip(roh);
  for (std::size_t a = 0; a <= pfad.size();) {
    auto e = pfad.find('/', a);
    if (util::strip(std::string_view(pfad).substr(a, e == std::string::npos ? std::string::npos : e - a)) == "..")
      return "Kein gültiger Ordnername: „..“ führt aus dem Dokumentordner hinaus.";
    if (e == std::string::npos) break;
    a = e + 1;
  }
  if (!pfad.empty() && pfad.front() == '/' && pfad.find_first_not_of('/') != std::string::npos)
    return "Kein gültiger Ordnername: „" + pfad + "“ beginnt beim Wurzelverzeichnis. Ordner liegen im Dokumentordner, "
           "zum Beispiel „Steuerberater 2025“.";
  return std::nullopt;
}

int anlegen(const std::string& pfad) {
  auto settings = settings_laden();
  if (auto satz = ordner_verweigert(pfad)) {
    zeile(rot(*satz));
    return EXIT_USAGE;
  }
  try {
    zeile("✓ Ordner angelegt: " + filing::create_folder(settings, pfad));
  } catch (const filing::FilingError& e) {
    zeile(rot(e.what()));
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

int verschieben(const std::string& ziel_roh, const std::vector<std::int64_t>& ids) {
  auto settings = settings_laden();
  if (auto satz = ordner_verweigert(ziel_roh)) {
    zeile(rot(*satz));
    return EXIT_USAGE;
  }
  auto conn = conn_oeffnen(settings);
  std::string ziel;
  filing::Verschoben r;
  try {
    ziel = filing::validate_folder(settings, ziel_roh);
    r = filing::move_documents(conn, settings, ids, ziel);
  } catch (const filing::FilingError& e) {
    zeile(rot(e.what()));
    return EXIT_USAGE;
  }
  zeile("✓ " + plural(r.verschoben, "Beleg", "Belege") + " verschoben nach „" + (ziel.empty() ? "Alle Belege" : ziel) +
        "“");
  if (r.schon_da > 0) zeile(matt("  " + plural(r.schon_da, "Beleg lag", "Belege lagen") + " schon dort."));
  for (const auto& f : r.fehler) zeile(gelb("  ! " + f));
  return !r.fehler.empty() && r.verschoben == 0 ? EXIT_PARTIAL : EXIT_OK;
}

int einsortieren(bool ausfuehren, const std::optional<std::string>& schema) {
  auto settings = settings_laden();
  if (schema) settings.storage.set_scheme(*schema);
  auto conn = conn_oeffnen(settings);
  auto plan = filing::plan_moves(conn, settings);
  if (state().json) {
    // The plan only: nothing is moved in this mode, also with --ausfuehren.
    util::Json out = util::Json::array();
    for (const auto& m : plan)
      out.push_back({{"id", m.document_id}, {"datei", m.file_name}, {"von", m.von}, {"nach", m.nach}});
    emit_json(out);
    return EXIT_OK;
  }
  zeile("Schema: " + fett(settings.storage.scheme()) + " → Beispiel: " + filing::scheme_preview(settings));
  if (plan.empty()) {
    zeile("Alles liegt schon richtig. ✓");
    return EXIT_NOTHING;
  }
  std::vector<std::vector<std::string>> tab;
  for (const auto& m : plan)
    tab.push_back({std::to_string(m.document_id), m.file_name, m.von, m.nach.empty() ? "(Wurzel)" : m.nach});
  tabelle(plural(static_cast<std::int64_t>(plan.size()), "Änderung", "Änderungen"), {"ID", "Beleg", "von", "nach"}, tab,
          {true, false, false, false});
  if (!ausfuehren) {
    zeile();
    zeile("Nichts verschoben. Mit  --ausfuehren  wird es ernst.");
    return EXIT_OK;
  }
  if (schema) config::save_settings(settings);
  auto [n, fehler] = filing::apply_moves(conn, settings, plan);
  zeile("✓ " + plural(n, "Beleg", "Belege") + " einsortiert.");
  for (const auto& f : fehler) zeile(gelb("  ! " + f));
  return EXIT_OK;
}

int waehlen(const std::string& ziel) {
  // Nothing is created before a folder was chosen: a refusal or a cancel
  // leaves the data folder as it was.
  auto settings = settings_laden(false, false);
  auto [da, grund] = folderpicker::native_available();
  if (!da) {
    (void)grund;  // the picker's sentence points to the page's list
    zeile(gelb("kein Systemdialog verfügbar: zenity oder kdialog fehlt (zum Beispiel: sudo apt-get install zenity)."));
    // The pages' folder browser is the set-up's folder step.
    zeile("In der Web-Oberfläche unter /einrichtung lässt sich durchklicken.");
    return EXIT_DEPENDENCY;
  }
  auto ordner = folderpicker::choose_native();
  if (!ordner) {
    zeile("Abgebrochen.");
    return EXIT_NOTHING;
  }
  if (ziel == "backup") {
    settings.backup.set_target_dir(*ordner);
  } else {
    auto quellen = settings.paths.inbox();
    if (std::find(quellen.begin(), quellen.end(), *ordner) == quellen.end()) {
      quellen.push_back(*ordner);
      settings.paths.set_inbox(quellen);
    }
  }
  settings.ensure_dirs();
  config::save_settings(settings);
  zeile("✓ Übernommen: " + *ordner);
  return EXIT_OK;
}

struct Eingaben {
  std::string pfad;
  std::string ziel;
  std::vector<std::int64_t> ids;
  bool ausfuehren = false;
  std::optional<std::string> schema;
  std::string wahl_ziel = "inbox";
};

}  // namespace

void verb_ordner(CLI::App& app, int& rc) {
  auto e = std::make_shared<Eingaben>();
  auto* ordner = app.add_subcommand("ordner", "Ordner im Dokumentordner: anzeigen, anlegen, verschieben, einsortieren.");
  // named without a verb, the frame shows the group's help as a usage error
  ordner->require_subcommand(1);

  ordner->add_subcommand("liste", "Ordnerbaum mit Belegzahlen.")->callback([&rc] { rc = liste(); });

  auto* an = ordner->add_subcommand("anlegen", "Ordner anlegen (auch verschachtelt).");
  an->add_option("PFAD", e->pfad, "z. B. 'Steuerberater 2025'")->required();
  an->callback([&rc, e] { rc = anlegen(e->pfad); });

  auto* ver = ordner->add_subcommand("verschieben", "Belege in einen Ordner verschieben.");
  ver->add_option("ZIEL", e->ziel, "Zielordner, leer für die Wurzel")->required();
  ver->add_option("IDS", e->ids, "Dokument-IDs")->required();
  ver->callback([&rc, e] { rc = verschieben(e->ziel, e->ids); });

  auto* ein = ordner->add_subcommand("einsortieren", "Belege nach dem Ablageschema einsortieren — standardmäßig nur die Vorschau.");
  ein->add_flag("--ausfuehren", e->ausfuehren, "Wirklich verschieben (ohne: nur Vorschau)");
  ein->add_option("--schema", e->schema, "Ablageschema, z. B. '{jahr}/{typ}/{lieferant}'");
  ein->callback([&rc, e] { rc = einsortieren(e->ausfuehren, e->schema); });

  auto* wahl = ordner->add_subcommand("waehlen", "Ordner über den Systemdialog auswählen und übernehmen.");
  wahl->add_option("--ziel", e->wahl_ziel, "inbox | backup")->capture_default_str();
  wahl->callback([&rc, e] { rc = waehlen(e->wahl_ziel); });
  for (auto* verb : {ordner->get_subcommand("liste"), an, ver, ein, wahl}) verb->group("Befehle");
}

}  // namespace fendrel::cli
