// The verb `backup`: a snapshot of the database and the settings.
#include <CLI/CLI.hpp>

#include "fendrel/cli/ausgabe.hpp"
#include "fendrel/cli/main.hpp"
#include "fendrel/cli/texts.hpp"
#include "fendrel/cli/verben.hpp"
#include "fendrel/maintenance/backup.hpp"

namespace fendrel::cli {

namespace {

// Opening the connection also migrates the database, so the snapshot is taken from the migrated
// state. A SicherungFehler ends in exit 1 with its text in red; errors from loading the settings
// or opening the database lie outside the try and leave the verb.
int backup_ausfuehren() {
  auto settings = settings_laden();
  auto conn = conn_oeffnen(settings);
  fs::path ordner;
  try {
    ordner = backup::create_backup(conn, settings);
  } catch (const backup::SicherungFehler& e) {
    zeile(rot(e.what()));
    return EXIT_ERROR;
  }
  zeile("Backup erstellt: " + ordner.string());
  zeile(matt("Hinweis: Der Dokument-Store (dokumente/) ist nicht enthalten. Am besten den kompletten Datenordner in "
             "die eigene Backup-Routine aufnehmen."));
  return EXIT_OK;
}

}  // namespace

void verb_backup(CLI::App& app, int& rc) {
  auto* sc = app.add_subcommand("backup", "Sicherung: Datenbank-Snapshot + Konfiguration + Manifest.");
  // rc is held by reference and written when the verb runs, so the caller's variable must outlive
  // the parse.
  sc->callback([&rc] { rc = backup_ausfuehren(); });
}

}  // namespace fendrel::cli
