#pragma once
// The journal of manual decisions: the least the schema steps and the finance
// scope need now (muting, the counter, the device stamp, the two writing
// disciplines). Readers and the rest of the module come with its own work.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::journal {

// While alive, no entries are written on this thread.
class Stumm {
 public:
  Stumm();
  ~Stumm();
  Stumm(const Stumm&) = delete;
  Stumm& operator=(const Stumm&) = delete;

 private:
  bool vorher_;
};

// While alive, entries are written again although an outer scope muted them.
class Entscheidung {
 public:
  Entscheidung();
  ~Entscheidung();
  Entscheidung(const Entscheidung&) = delete;
  Entscheidung& operator=(const Entscheidung&) = delete;

 private:
  bool vorher_;
};

bool ist_stumm();

// The stamped device identifier, or "".
std::string geraet(db::Connection& conn);
// Reserves `anzahl` counter values in the caller's transaction; returns the first.
std::int64_t _naechster_zaehler(db::Connection& conn, std::int64_t anzahl = 1);

// Discipline one: a decision's entries; never fails the caller. Joins an
// open transaction (committing only one it opened itself).
using Eintrag = std::tuple<std::string, std::string, util::Json>;  // key, field, value
int schreibe_viele(db::Connection& conn, const std::string& tabelle, const std::vector<Eintrag>& eintraege);
bool schreibe(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
              const std::string& feld, const util::Json& wert);
int schreibe_belege(db::Connection& conn, const std::vector<std::int64_t>& ids, const std::string& feld,
                    const util::Json& wert, const std::string& tabelle = "dokument");

// Discipline two: a whole-object state inside the caller's transaction; errors propagate.
void schreibe_kasse(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
                    const util::Json& wert);

// JSON text as the journal stores it (non-ASCII kept).
std::string json_text(const util::Json& wert);

}  // namespace fendrel::journal
