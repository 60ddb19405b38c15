#pragma once
// The ordered schema steps of the database and their runner.
//
// user_version counts the steps applied. Each step runs with its stamp in one
// transaction; a failing step is rolled back and its error passes on. A step
// once released is never edited: new schema changes are appended.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::db {

// A step's own failure (for example the foreign-key check after the rebuild
// of the invoice tables).
class MigrationFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// A database stamped by more steps than this build knows: a newer program
// wrote it. Opening it for writing is refused before anything is written,
// since this build would change its tables without keeping what the newer
// one derives from them.
class NeuereDatenbank : public Fehler {
 public:
  NeuereDatenbank(int datenbank, int programm);
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
  int datenbank_stand() const noexcept { return datenbank_; }
  int programm_stand() const noexcept { return programm_; }

 private:
  int datenbank_, programm_;
};

struct Schrittdienste;
using MigrationStep = void (*)(Connection&, const Schrittdienste&);

// The ordered step functions; step n is MIGRATIONS()[n-1]. Its length is the
// schema version this build expects.
const std::vector<MigrationStep>& MIGRATIONS();
int schema_version();

// Brings the database to the newest version (or to `bis` for tests that build
// an older database), with the code of the data steps from `dienste`. Runs the
// legacy removal after the steps (not with `bis` below the newest version).
// A database beyond the last step is refused (NeuereDatenbank) untouched.
void migrate(Connection& conn, const Schrittdienste& dienste);
void migrate(Connection& conn, const Schrittdienste& dienste, int bis);

// Runs a script of several statements inside the open transaction (opening
// one when none is), split by SQLite's completeness test so that trigger
// bodies stay whole.
void skript(Connection& conn, std::string_view text);

// The single statement of step 073; receipt cropping runs it before its first
// access to a database file.
extern const char* const BELEGZUSCHNITT_TABELLE;

// Legacy tables removed after migrating.
const std::vector<std::string>& ALTLASTEN();

// What the data steps call in subsystems whose code lives above the database
// (values, filing markers, cash discounts, cash book, invoices, federation);
// whoever migrates passes them in (the full program composes them in
// run/migrationsdienste). A step that finds rows needing a service that is
// missing fails (and is retried at the next start) instead of stamping the
// version without its data change; the steps that create the tables of a
// subsystem always need theirs.
struct Betraege {
  std::string document_type;
  std::optional<std::string> net, vat, gross, vat_rate;  // decimal text, nullopt when empty
};
struct Steuerergebnis {
  std::string grund;  // reason for zero VAT
  Betraege betraege;  // the completed amounts
};
struct SkontoLesung {
  std::string satz;                          // rate in percent as decimal text
  std::optional<std::int64_t> frist_tage;
  std::optional<std::string> frist_datum;   // ISO date
  std::optional<std::int64_t> zahlungsziel_tage;
};
struct Schrittdienste {
  // 010: clears placeholder values; counts per field.
  std::function<std::map<std::string, std::int64_t>(Connection&)> platzhalter_saeubern;
  // 012: status markers from the text; counts per marker.
  std::function<std::map<std::string, std::int64_t>(Connection&)> marker_nachtragen;
  // 021: payment kind of every extraction without one.
  std::function<void(Connection&)> zahlungsart_nachtragen;
  // 023: discount agreements of active invoices without one; number stored.
  std::function<std::int64_t(Connection&)> skonto_nachtragen;
  // 031: the reverse-charge / zero-VAT rule on a record and its text.
  std::function<std::optional<Steuerergebnis>(const Betraege&, const std::string& text)> steuerregel;
  // 032: the discount agreement read from a text.
  std::function<std::optional<SkontoLesung>(const std::string& text)> skonto_erkenne;
  // 033: closing balance of a cash month, computed afresh.
  std::function<std::int64_t(Connection&, const std::string& monat)> endbestand_voll;
  // 040: the gross-total repair; nullopt when unchanged. May throw for an
  // invalid stored value (the row is then skipped).
  std::function<std::optional<Betraege>(const Betraege&, const std::string& text)> gesamtbetrag_korrigieren;
  // 056: a cash closing's full state (JSON text) and whether it adds up.
  std::function<std::string(Connection&, const std::string& monat)> abschluss_zustand;
  std::function<bool(const std::string& zustand_json)> abschluss_plausibel;
  // 056: a cash movement's full state for the journal.
  std::function<std::optional<util::Json>(Connection&, std::int64_t bewegung_id)> kasse_bewegung;
  // 057: global ids of contacts and invoices, and their journal states.
  std::function<void(Connection&)> rechnungskennungen;
  // 058, 059, 060, 062, 063: the tables and first states of the bank, person
  // and relation federations, the invoice-number conflicts and the finance
  // conflicts; 078 the relation stock again as revision records.
  std::function<void(Connection&)> finanzverbund, personen_verbund, finanzrelationen, nummernkonflikte,
      finanzkonflikte;
};

}  // namespace fendrel::db
