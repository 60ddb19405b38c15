// The build stamp tool of the package build: paketstand pruefen|schreiben|kontrollieren.
#include <iostream>
#include <string>
#include <vector>

#include "fendrel/maintenance/paketstand.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> argumente(argv + 1, argv + argc);
  return fendrel::paketstand::befehl(argumente, std::cout, std::cerr);
}
