// A statement import in a process of its own, for tests that kill it midway.
// Usage: auszug_kind <data folder> <statement file>
#include <fstream>
#include <iostream>
#include <sstream>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/run/auszugsschritte.hpp"
#include "fendrel/run/migrationsdienste.hpp"

int main(int argc, char** argv) {
  using namespace fendrel;
  if (argc != 3) return 2;
  config::Settings s;
  s.data_dir = argv[1];
  std::ifstream f(argv[2], std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  auto conn = db::connect(s.db_path());
  migrationsdienste::migrate(conn);
  const auto r = kontoauszug::importiere_text(conn, text.str(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                              &s, auszugsschritte::standard());
  std::cout << r.neu << std::endl;
  return 0;
}
