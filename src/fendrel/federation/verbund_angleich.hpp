#pragma once
// Receiving a partner's journal: where the pull run stands with each
// partner (its journal row id, and the ordering triple of that row, which
// tells a restored partner database), storing received entries unapplied,
// and the partner clock check.
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"

#include "fendrel/db/connection.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::verbund_angleich {

// The partner's clock is too far off; syncing with it pauses.
class Uhrenfehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::konflikt; }
};

// How far two devices' clocks may differ and still sync: the pull's clock
// check and the check of a partner's certificates allow the same.
constexpr long long UHR_SPIELRAUM = 24 * 3600;

// The sentence for a partner whose clock differs from this device's by
// `abstand` seconds (positive: the partner's runs ahead).
std::string uhr_satz(const std::string& partner, long long abstand);

// Checks the partner's time `utc` against this device's `hier` (the middle
// of the request that brought it) and answers the partner's offset in
// seconds (0 for clocks in step); an empty or unreadable time passes with 0
// (older partners send none).
std::int64_t pruefe_uhr(const std::string& utc, const std::string& partner, std::time_t hier);

// The journal's time text ("YYYY-MM-DDTHH:MM:SS.fff", UTC) of milliseconds since the epoch.
std::string utc_text(std::int64_t ms);

// Stores the usable entries of a page as waiting; returns their number.
// `versatz` is the partner's clock offset in seconds: the order time of
// each entry is moved into this clock by it, and an entry whose time then
// lies in the future is held as a clock conflict.
int nimm_auf(db::Connection& conn, const util::Json& eintraege, std::int64_t versatz = 0);

std::int64_t gesehen_bis(db::Connection& conn, const std::string& partner);
void setze_gesehen_bis(db::Connection& conn, const std::string& partner, std::int64_t zeile,
                       const std::optional<util::Json>& eintrag);
bool zeile_passt(db::Connection& conn, const std::string& partner, const std::optional<util::Json>& eintrag);
// The serving side: the highest journal row `partner` has fetched here
// (only forward), and how many rows of other devices it has yet to fetch
// (nothing before its first pull).
void abgeholt_merken(db::Connection& conn, const std::string& partner, std::int64_t zeile);
std::optional<std::int64_t> noch_abzuholen(db::Connection& conn, const std::string& partner);
void zeiger_von_vorn(db::Connection& conn, const std::string& partner);

// ---- applying ---------------------------------------------------------------

// The finance kinds: whole versioned states, handed to their owners in order.
const std::vector<std::string>& FINANZOBJEKTE();

// A waiting entry as the apply run sees it.
struct Offen {
  std::int64_t id = 0;
  std::string tabelle, schluessel, feld;
  util::Json wert;  // null for an empty column
  std::string zeit;
  std::int64_t zaehler = 0;
  std::string geraet;
  std::string ordnungszeit;  // in this device's clock; `zeit` where the writer's clock was in step
  bool vorgriff = false;     // written by a clock ahead: waits for a decision here
};
// The waiting entries in journal order.
std::vector<Offen> offene(db::Connection& conn);

// What an owner answers: nothing (the entry waits) or (old value, changed).
using Ergebnis = std::optional<std::pair<util::Json, bool>>;
// One writer for a kind (or "dokument.<field>"); `dokument` is the row id of
// the document a document-bound entry names.
using Uebergabe = std::function<Ergebnis(db::Connection&, const config::Settings&, const Offen&,
                                         std::optional<std::int64_t> dokument)>;

// The writers above this layer (categories, corrections, tags, links, the
// finance plan, persons, invoices ...), keyed by kind or "dokument.<field>".
// A kind that has no writer here waits, so that it takes effect once one is
// wired. `nachher` re-applies a touched document's corrections overlay.
struct Empfaenger {
  std::map<std::string, Uebergabe> arten;
  std::function<void(db::Connection&, std::int64_t dokument)> nachher;
  // Rewrites a document's sidecar files after a received finance change.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t dokument)> sidecar;
};

// Applies every waiting entry; the balance {"übernommen", "ersetzt",
// "ergänzt", "überholt", "wartet"}. A finance entry and its receipt mark
// commit together, so a process stopped at any point leaves every object
// either applied or waiting.
util::Json wende_an(db::Connection& conn, const config::Settings& settings, const std::optional<std::string>& lauf,
                    const Empfaenger& empfaenger);

// What waits here, grouped by kind and reason: {art, grund, anzahl, seit,
// geraete} in the order the entries would be applied; `empfaenger` tells
// which kinds this device takes over at all.
util::Json wartende(db::Connection& conn, const Empfaenger& empfaenger);

// ---- the replaced-values report, bringing back, clean-up --------------------

inline constexpr int TAGE = 90;

// Rows of verbund_ersetzt newest first (of one run when given), with the
// decoded `alt` and `neu` and the readable `angabe`, `alt_text`, `neu_text`.
util::Json ersetzt(db::Connection& conn, const std::optional<std::string>& lauf = std::nullopt, int grenze = 200);
// The runs that replaced something, newest first: lauf, anzahl, zurueckgeholt, wann.
util::Json laeufe(db::Connection& conn, int grenze = 30);
// Decides the old value of a report row again as a new own decision that
// travels to the partners; its sentence, or nothing when it cannot.
std::optional<std::string> hole_zurueck(db::Connection& conn, const config::Settings& settings, std::int64_t zeile,
                                        const Empfaenger& empfaenger);
// Drops report rows and hopeless waiting entries older than `tage` and
// superseded applied entries, always keeping the newest of every field and
// every finance entry: {"berichte", "wartende", "überholte"}.
util::Json raeume_auf(db::Connection& conn, int tage = TAGE);

// The row id of the document with that checksum (trash only when asked).
std::optional<std::int64_t> dokument(db::Connection& conn, const std::string& sha256, bool mit_papierkorb = false);

}  // namespace fendrel::verbund_angleich
