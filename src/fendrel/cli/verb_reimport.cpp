// The verb `reimport`: the database rebuilt from the documents and sidecar
// files of the data folder.
#include <CLI/CLI.hpp>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/run/reimport.hpp"

namespace fendrel::cli {

namespace {

// Rebuilds the database from what lies in the data folder and prints what came back. The reimport
// itself happens in one call; the rest turns its counters into JSON or text, with hints on which
// verb to run next.
int reimport_ausfuehren() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  auto s = reimport::reimport(conn, settings);
  // JSON callers get EXIT_OK even if nothing was imported and have to read the counters instead.
  if (state().json) {
    emit_json(s.as_dict());
    return EXIT_OK;
  }
  auto n = [](std::int64_t v) { return std::to_string(v); };
  zeile("Gefundene Belege: " + n(s.scanned) + " · übersprungen (bereits bekannt): " + n(s.skipped_known));
  zeile("  Neu aufgenommen: " + gruen(n(s.imported)) + " (davon mit Daten aus Sidecar: " + n(s.with_extraction) +
        ", zur Neuverarbeitung: " + n(s.pending) + ")");
  zeile("  Wiederhergestellt: " + n(s.corrections) + " Korrekturen, " + n(s.tags) + " Schlagworte, " +
        n(s.reminders) + " Fristen, " + n(s.chunks) + " Textabschnitte");
  for (const auto& f : s.errors) zeile(gelb("  ! " + f));
  if (s.chunks > 0)
    zeile(matt("Die Volltextsuche ist wieder da. Für die semantische Suche zusätzlich:  fendrel reindex"));
  // Pending documents came back without usable sidecar data, so they need a processing run.
  if (s.pending > 0) zeile("Nächster Schritt:  fendrel process");
  // Judged by new imports alone: a folder whose documents are all known gives EXIT_NOTHING, and
  // errors appear just as lines above.
  return s.imported == 0 ? EXIT_NOTHING : EXIT_OK;
}

}  // namespace

void verb_reimport(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("reimport", "Datenbank aus den Belegen und Sidecars im Datenordner rekonstruieren.");
  sc->callback([&rc] { rc = reimport_ausfuehren(); });
}

}  // namespace fendrel::cli
