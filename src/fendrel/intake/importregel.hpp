#pragma once
// The decision memory of intake: per device and path, whether a file was
// left out (a clearly other image) or taken in on request.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::importregel {

class ImportFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct Gemerkt {
  std::string sha256;
  std::int64_t groesse = 0;
  std::string mtime;
  std::string entscheidung;
  std::string grund;
};

// This device's identifier ("" when the database cannot say).
std::string geraet(db::Connection& conn);
std::optional<Gemerkt> gemerkt(db::Connection& conn, const std::string& pfad);
std::map<std::string, Gemerkt> alle_uebersprungen(db::Connection& conn);
// Inserts or refreshes the row of (device, path); own transaction.
void merke(db::Connection& conn, const std::string& pfad, const std::string& sha256, std::int64_t groesse,
           const std::string& mtime, const std::string& entscheidung, const std::string& grund,
           const std::string& herkunft = "ordner");
// Skipped files of all devices, newest first.
std::vector<util::Json> liste(db::Connection& conn, int limit = 500);
std::optional<db::Zeile> eintrag(db::Connection& conn, std::int64_t id);

// Takes a skipped file in on request and returns its document id (the
// existing one when its content is known). The original stays where it is;
// it is copied into the store's inbox folder, or referenced in place in the
// database-only mode. Raises ImportFehler with a sentence for the user.
std::int64_t importieren(db::Connection& conn, const config::Settings& settings, std::int64_t id);

}  // namespace fendrel::importregel
