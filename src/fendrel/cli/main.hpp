#pragma once
// The command line: the verb tree, the global options, the shared steps of
// every verb (settings, database, model client, JSON output) and the
// progress display. One call is one process: parse, run one verb, return
// its exit status.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::cli {

namespace fs = std::filesystem;

// Filled by the root callback before any verb runs.
struct State {
  fs::path data_dir;
  bool ordner_ausdruecklich = false;
  bool json = false;
  bool verbose = false;
  // Under --json standard output carries one JSON document: text lines go to
  // standard error, and a verb that printed no document gets one with its
  // status and last sentence.
  bool json_ausgegeben = false;
  std::string letzte_meldung;
};
State& state();

// Ends the current call with this exit status (the text is already printed).
class Ende : public std::exception {
 public:
  explicit Ende(int code) : code(code) {}
  int code;
  const char* what() const noexcept override { return "Ende"; }
};

// The whole command line without the program name; returns the exit status.
int run(const std::vector<std::string>& args);
// The exit code of an error a verb leaves unhandled, by its kind.
int exit_code_fuer(const std::exception& e);

// "1 Dokument", "0 Dokumente", "2 Dokumente".
std::string plural(std::int64_t anzahl, const std::string& einzahl, const std::string& mehrzahl);

// The loaded settings; with require_config and no config.toml: NO_CONFIG and exit 3.
// Without `anlegen` nothing is created: no folder of the data folder, no log
// file (for a verb that only looks, on a data folder that may be missing).
config::Settings settings_laden(bool require_config = true, bool anlegen = true);
// An open, migrated connection to the database of the settings.
db::Connection conn_oeffnen(const config::Settings& settings);
// A model client for the reading model (chat: the answer model).
std::unique_ptr<llm::LLMClient> client_bauen(const config::Settings& settings, bool chat = false);
// Prints one JSON document (UTF-8, indented by two blanks).
void emit_json(const util::Json& payload);

// One-line progress: a bar, only when standard output is a terminal, never in JSON mode.
class Fortschritt {
 public:
  explicit Fortschritt(bool aktiv);
  ~Fortschritt();
  void beginnen(const std::string& beschreibung, std::int64_t total);
  void setzen(std::int64_t done, std::int64_t total, const std::string& beschreibung);
  // The last state stays on the screen, or with `wegraeumen` the line is cleared.
  void beenden(bool wegraeumen = false);
  // Whether the display draws at all (active and on a terminal).
  bool sichtbar() const { return aktiv_; }

 private:
  void zeichnen();
  bool aktiv_;
  bool terminal_;
  bool begonnen_ = false;
  std::int64_t done_ = 0, total_ = 0;
  std::string beschreibung_;
  double start_ = 0;
};

}  // namespace fendrel::cli
