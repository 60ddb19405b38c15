// The developer command that keeps the translation catalogues complete:
// `fendrel katalog [einsammeln|pruefen|pluralformen]`, run on the source
// tree the program was built from. Hidden from the help: it is no verb for users.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "fendrel/cli/verben.hpp"
#include "fendrel/core/katalog.hpp"

namespace fendrel::cli {

void verb_katalog(CLI::App& app, int& rc) {
  auto args = std::make_shared<std::vector<std::string>>();
  auto* sc = app.add_subcommand("katalog", "");
  sc->group("");
  sc->add_option("VERB", *args);
  sc->callback([&rc, args] { rc = katalog::befehl(*args, katalog::standard_quellen(), std::cout, std::cerr); });
}

}  // namespace fendrel::cli
