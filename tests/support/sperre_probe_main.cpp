// Test helper run as a second process: tries to take the data-folder lock of
// argv[1] without waiting. Exit 0: taken, 1: refused, 2: error.
#include <iostream>

#include "fendrel/core/datenordner.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    fendrel::datenordner::Ordnersperre sperre(argv[1]);
    return sperre.nehmen(0) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
