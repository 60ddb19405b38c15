// The program's entry: a verb goes to the command line, everything else to
// the desktop start.
#include <sys/stat.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "fendrel/cli/main.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/shell/starter.hpp"

int main(int argc, char** argv) {
  // What this program writes (database, store, recognised texts, logs,
  // previews, exports) is for the owner's eyes only: folders 0700, files 0600.
  ::umask(077);
  // A reading worker of the read-ahead pool runs nothing else.
  if (auto rc = fendrel::ocr::arbeiter_start(argc, argv)) return *rc;
  fendrel::starter::befehlszeile_setzen(fendrel::cli::run);
  try {
    return fendrel::starter::main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "fendrel: " << e.what() << "\n";
    return 1;
  }
}
