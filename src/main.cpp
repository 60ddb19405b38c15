// Until the desktop start exists, the program opens (or creates) its data
// folder and says where it is.
#include <cstdlib>
#include <iostream>

#include "fendrel/build_info.hpp"
#include "fendrel/config.hpp"
#include "fendrel/datenordner.hpp"
#include "fendrel/ocr/vorlauf.hpp"

int main(int argc, char** argv) {
  // A reading worker of the read-ahead pool runs nothing else.
  if (auto rc = fendrel::ocr::arbeiter_start(argc, argv)) return *rc;
  namespace config = fendrel::config;
  namespace datenordner = fendrel::datenordner;
  try {
    // FENDREL_DATA_DIR, else the pointer file, else ~/fendrel-daten.
    auto data_dir = config::resolve_data_dir();
    if (const char* env = std::getenv("FENDREL_DATA_DIR"); !env || !*env) {
      if (auto meldung = datenordner::fuehre_umzug_aus()) {
        std::cout << *meldung << "\n";
        data_dir = config::resolve_data_dir();
      }
    }
    datenordner::Ordnersperre sperre(data_dir);
    if (!sperre.nehmen()) {
      std::cerr << "Der Datenordner " << data_dir.string() << " wird schon von einem anderen fendrel bedient.\n";
      return 1;
    }
    auto settings = config::load_settings(data_dir);
    settings.ensure_dirs();
    std::cout << "fendrel " << fendrel::build_info::version << "\n"
              << "Datenordner: " << settings.data_dir.string() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fendrel: " << e.what() << "\n";
    return 1;
  }
}
