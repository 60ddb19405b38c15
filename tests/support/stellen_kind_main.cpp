// Test helper run as a second process: issues the register row argv[3] of
// the data folder argv[1] (device store argv[2]). Before each stage it prints
// the stage's name on its own line and waits a random while (up to argv[4]
// microseconds), so the test can kill it at a known stage.
// Exit 0: issued (prints "fertig <number>"), 2: an error (printed).
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "fendrel/db/connection.hpp"
#include "support/stellen_muster.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  try {
    ::setenv("FENDREL_GERAETESPEICHER", argv[2], 1);
    const std::filesystem::path ordner = argv[1];
    const auto s = fendrel::test::stellen_einstellungen(ordner);
    auto conn = fendrel::db::connect(ordner / "fendrel.sqlite");
    std::mt19937 zufall(std::random_device{}());
    const int warten = std::stoi(argv[4]);
    auto dienste = fendrel::test::stellen_dienste();
    dienste.schritt = [&](std::string_view name) {
      std::cout << name << std::endl;
      ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(0, warten)(zufall)));
    };
    auto e = fendrel::rechnungen::ausstellen::stellen(conn, s, std::stoll(argv[3]), dienste,
                                                   fendrel::config::Datum{2026, 10, 1});
    std::cout << "fertig " << e.nummer << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
