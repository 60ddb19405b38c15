// Test helper run as a second process: issues numbers from one series of the
// database at argv[1], argv[2] times, and prints each number it got on its
// own line. Exit 0: all issued, 2: an error (printed).
#include <iostream>
#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/rechnungen/nummern.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    auto conn = fendrel::db::connect(argv[1]);
    const int anzahl = std::stoi(argv[2]);
    for (int i = 0; i < anzahl; ++i)
      std::cout << fendrel::rechnungen::nummern::vergeben(conn, "RE-{jahr}-{nummer:06}", 2026, std::nullopt) << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
