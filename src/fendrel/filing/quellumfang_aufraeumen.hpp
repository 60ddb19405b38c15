#pragma once
// What a confirmed exclusion does to documents its area already brought in:
// waiting documents are held back from the queue, processed ones go to the
// trash folder, and documents a person worked on or that carry financial
// facts stay untouched. Every action is a queue decision of the exclusion,
// so it can be undone as a whole. Nothing is deleted and the originals in
// the source folder are never touched.
//
// The pages call these when a selection is taken over and when an exclusion
// is withdrawn; the processing job calls `nachholen` before and after every
// run, so exclusions confirmed earlier and the file running at confirmation
// are caught up.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::quellumfang {

// The exclusion id is unknown on this device.
class AusschlussUnbekannt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
  explicit AusschlussUnbekannt(std::int64_t id);
};

// Protection reasons, in the order they are checked.
inline constexpr const char* GESCHUETZT[] = {"korrektur", "kategorie",         "schlagwort", "rechnung",
                                             "buchung",   "bearbeitungsstand", "ablageort",  "verknuepfung"};

// The documents of an exclusion's area, classified; changes nothing.
// Keys: ausschluss, nehmbar (first 50), nehmbar_anzahl, nehmbar_ids,
// geschuetzt (first 50, with gruende), geschuetzt_anzahl, verarbeitet_anzahl,
// aussortierbar (first 50), aussortierbar_anzahl, aussortierbar_ids,
// aussortierbar_mit_betrag, zurueckgestellt_anzahl, laeuft.
util::Json betroffene(db::Connection& conn, std::int64_t ausschluss_id, const std::string& laufend = "");

// Holds the takeable documents back (only the expected ids when given).
// Keys: entscheidung, anzahl, dokumente.
util::Json zurueckstellen(db::Connection& conn, std::int64_t ausschluss_id,
                          const std::optional<std::vector<std::int64_t>>& erwartet = std::nullopt,
                          const std::string& laufend = "");

// Moves the removable documents among the expected ids to the trash folder.
// Keys: entscheidung, anzahl, dokumente, fehler (at most 20 sentences).
util::Json aussortieren(db::Connection& conn, const config::Settings& settings, std::int64_t ausschluss_id,
                        const std::vector<std::int64_t>& erwartet, const std::string& laufend = "");

// Undoes one decision; the number of documents brought back (0 when unknown).
// Without settings trashed rows are restored in the database only.
std::int64_t entscheidung_aufheben(db::Connection& conn, std::int64_t entscheidung_id,
                                   const config::Settings* settings = nullptr);

// This device's decisions, newest first, each with `noch`.
util::Json entscheidungen(db::Connection& conn);

// Holds back and trashes what is takeable or removable, leaving out what was
// taken before and brought back by hand. Keys: ausschluss, zurueckgestellt,
// papierkorb, bleiben, laeuft, fehler.
util::Json aufraeumen(db::Connection& conn, const config::Settings& settings, std::int64_t ausschluss_id,
                      const std::string& laufend = "");

// Withdraws the exclusion and undoes its decisions in force; nothing for an
// unknown id. Keys: ausschluss, zurueck.
std::optional<util::Json> wieder_aufnehmen(db::Connection& conn, const config::Settings* settings,
                                           std::int64_t ausschluss_id);

// The clean-up for every effective exclusion of this device; the results of
// those that took something. A database failure skips one exclusion.
std::vector<util::Json> nachholen(db::Connection& conn, const config::Settings& settings,
                                  const std::string& laufend = "");

}  // namespace fendrel::quellumfang
