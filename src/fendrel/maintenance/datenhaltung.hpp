#pragma once
// The one gate in front of every final deletion of stored data: allowed only
// for a data folder that is empty or holds nothing but configuration. As soon
// as it holds documents, financial data, backups or fresh-start archives,
// final deletion is locked. The check only reads: it never loads the
// settings, never migrates and never writes, so it can run against any folder.
#include <filesystem>
#include <stdexcept>
#include <string>

#include "fendrel/util/json.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::datenhaltung {

namespace fs = std::filesystem;

struct Pruefung {
  bool gesperrt = false;
  std::string grund;   // a finished sentence; "" when not locked
  bool archiv = false; // only when archives are the reason
  util::Json to_json() const;
};

// Refusal of a final deletion; its text is the reason.
class AufbewahrungFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
};

// Never throws: every failure becomes a locked result.
Pruefung pruefen(const fs::path& data_dir, bool sicherungen_behalten = false);
// Throws AufbewahrungFehler when the check locks.
void loeschen_pruefen(const fs::path& data_dir, bool sicherungen_behalten = false);

}  // namespace fendrel::datenhaltung
