// The program's entry: a verb goes to the command line, everything else to
// the desktop start.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/maintenance/backup.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/shell/starter.hpp"

namespace {

// Before the schema steps of an upgrade the data folder's database is backed
// up as the older build left it: going back to that build needs this state,
// since an older build cannot read what the newer steps wrote. A backup that
// fails stops the upgrade before any step.
void vor_dem_upgrade_sichern(fendrel::db::Connection& conn, int von, int bis) {
  const auto& pfad = conn.path();
  if (pfad.filename() != "fendrel.sqlite" || pfad.parent_path().filename() != "database") return;
  auto settings = fendrel::config::load_settings(pfad.parent_path().parent_path());
  const auto ziel = fendrel::backup::create_backup(conn, settings);
  fendrel::logging_setup::get_logger("backup")->info("backup before the schema upgrade {} -> {}: {}", von, bis,
                                                     ziel.string());
}

}  // namespace

int main(int argc, char** argv) {
  // What this program writes (database, store, recognised texts, logs,
  // previews, exports) is for the owner's eyes only: folders 0700, files 0600.
  ::umask(077);
  // A reading worker of the read-ahead pool runs nothing else.
  if (auto rc = fendrel::ocr::arbeiter_start(argc, argv)) return *rc;
  fendrel::starter::befehlszeile_setzen(fendrel::cli::run);
  fendrel::migrationsdienste::vor_upgrade_setzen(vor_dem_upgrade_sichern);
  try {
    return fendrel::starter::main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "fendrel: " << e.what() << "\n";
    return 1;
  }
}
