// The program's entry: everything happens in the starter.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "fendrel/migrationsdienste.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/starter.hpp"

int main(int argc, char** argv) {
  // A reading worker of the read-ahead pool runs nothing else.
  if (auto rc = fendrel::ocr::arbeiter_start(argc, argv)) return *rc;
  fendrel::migrationsdienste::einrichten();
  try {
    return fendrel::starter::main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "fendrel: " << e.what() << "\n";
    return 1;
  }
}
