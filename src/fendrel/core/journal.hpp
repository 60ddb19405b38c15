#pragma once
// The journal of manual decisions: one row per decision a person makes about
// documents and finance objects, keyed device-independently (a document's
// SHA-256, never its row id), ordered by (time, per-device counter, device).
// The federation exchanges and applies these rows; of two conflicting
// decisions the newest wins.
//
// Discipline one (schreibe_viele, schreibe, schreibe_belege): after the
// decision, never failing it. Discipline two (schreibe_posten_zustand,
// schreibe_kasse): inside the caller's transaction, errors propagate.
#include <cstdint>
#include <map>
#include <optional>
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
std::int64_t naechster_zaehler(db::Connection& conn, std::int64_t anzahl = 1);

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

// The kinds of objects (documentation; writers also use "beleg" and "verknuepfung").
const std::vector<std::string>& TABELLEN();
// Per-device tables whose rows carry the writing device.
const std::vector<std::string>& JE_GERAET();

// The note table beside the journal.
std::optional<std::string> lies_stand(db::Connection& conn, const std::string& schluessel);
// Own transaction.
void setze_stand(db::Connection& conn, const std::string& schluessel, const std::string& wert);

// Stamps this device's identifier; see the source for the steps.
void setze_geraet(db::Connection& conn, const std::string& kennung);

// id -> SHA-256 in one query (per portion); unknown ids are missing.
std::map<std::int64_t, std::string> pruefsummen(db::Connection& conn, const std::vector<std::int64_t>& ids);
// IBAN + "#" + line checksum, or nothing for an unknown booking.
std::optional<std::string> buchungsschluessel(db::Connection& conn, std::int64_t buchung_id);

// Discipline two: the EÜR item state of a document.
void schreibe_posten_zustand(db::Connection& conn, std::int64_t document_id, const util::Json& wert);

// An entry as the readers hand it out.
struct Journaleintrag {
  std::optional<std::int64_t> id;  // pages only
  std::string tabelle, schluessel, feld;
  std::optional<util::Json> wert;  // JSON null or an empty column: nothing
  std::optional<std::string> zeit;
  // The time in this device's clock when a partner's clock was off; the
  // order follows it, the identity stays (zeit, zaehler, geraet).
  std::optional<std::string> ordnungszeit;
  std::optional<std::int64_t> zaehler;
  std::string geraet;
  util::Json to_json() const;
};

using Ordnung = std::tuple<std::string, std::int64_t, std::string>;
// The one definition of the order: (order time, counter, device); missing
// parts count as "", 0 and "".
Ordnung ordnung(const Journaleintrag& e);

// Rows with id greater than `nach`, by id, at most `grenze`.
std::vector<Journaleintrag> seite(db::Connection& conn, std::int64_t nach = 0, int grenze = 500);
// Rows in journal order, optionally after `seit`, only this device's, at most `grenze`.
std::vector<Journaleintrag> eintraege(db::Connection& conn, const std::optional<std::string>& seit = std::nullopt,
                                      std::optional<int> grenze = std::nullopt, bool nur_eigene = false);
// The newest entry for one object and field; entries held for a time in the
// future never count as the newest.
std::optional<Journaleintrag> stand(db::Connection& conn, const std::string& tabelle, const std::string& schluessel,
                                    const std::string& feld, bool nur_angewendet = false);

}  // namespace fendrel::journal
