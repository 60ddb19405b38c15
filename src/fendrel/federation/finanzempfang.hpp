#pragma once
// Receiving a partner's finance relation manifests: a manifest is applied
// exactly, as the successor of what this device holds, or it changes nothing
// and waits. Receipt decides nothing of its own (no matching, no discount,
// no reminders computed): it writes the received states and nothing else.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/federation/finanzzustand.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::finanzrelationen {

// Global keys of a manifest's objects mapped to local rows. A bank line that
// was deleted here (deletion note) and whose received state pays nothing
// maps to nothing.
struct LokaleIds {
  std::map<std::string, std::int64_t> belege, konten;
  std::map<std::string, std::optional<std::int64_t>> buchungen;
};

// Refuses (Relationskonflikt) a line key without "#" ("Keine globale
// Bankreferenz."), another kind ("Unbekanntes Relationsobjekt.") and any
// other object missing here ("Relationsoriginal fehlt.").
LokaleIds lokale_ids(db::Connection& conn, const util::Json& objekte);

// The local objects connected to the mapped ones and their states; a line
// mapped to nothing stands with its head's value, else the received one.
finanzzustand::Zustaende lokaler_verbund(db::Connection& conn, const LokaleIds& ids, const util::Json& objekte);

// Writes received states (art, key -> value) into the local tables, with the
// journal muted, in the order that keeps every reference valid. Refuses a
// row with a column the local table lacks, or `id` ("Unbekannte oder lokale
// Relationsspalten."), and an owner who is deleted or unknown here.
void anwenden(db::Connection& conn, const finanzzustand::Zustaende& werte, const LokaleIds& ids);

// The received states of a manifest's records by global key.
finanzzustand::Zustaende werte(const util::Json& objekte);

// Applies one received manifest (kind "finanzrelation"): nothing when it
// must wait (everything as before), else (null, changed) with changed true
// when some received value differed from the local one. Inside an open
// transaction it takes the write lock; else it runs in its own.
std::optional<std::pair<util::Json, bool>> uebertrage(db::Connection& conn, const std::string& tabelle,
                                                      const std::string& key, const util::Json& wert);

// Why a partner's manifest waits here: the sentence of the check that holds
// it back, or nothing when the next apply run takes it. Reads only.
std::optional<std::string> warum_wartet(db::Connection& conn, const std::string& key, const util::Json& wert);

// The relation packages {key, wert} of a received statement deletion,
// applied before the deletion inside its transaction; one that would wait
// fails the whole deletion (Relationskonflikt).
void bankpaket_empfangen(db::Connection& conn, const util::Json& pakete);

// Rewrites the sidecar files of every document marked by a receipt, in id
// order, each mark removed after its files; outside any transaction.
using Sidecarschreiber = std::function<void(db::Connection&, const config::Settings&, std::int64_t document_id)>;
void sidecars_nachziehen(db::Connection& conn, const config::Settings& settings, const Sidecarschreiber& schreiben);

}  // namespace fendrel::finanzrelationen
