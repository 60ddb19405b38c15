#pragma once
// Run control: the one place every trigger of a processing run passes
// through. There is never a second run: a trigger that arrives while a run
// is active becomes a request to that run to look into the source folders
// again at its next document boundary.
//
// What is here: triggers (`anstossen`), the look-again request the run
// collects between documents (`nachsehen_faellig`), the light control scan
// for a new file (`kontrolle`, never opening a file), the delayed look-again
// after files still being written, and the restart request a run honours at
// a document boundary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::laufsteuerung {

namespace fs = std::filesystem;

inline constexpr std::string_view GESTARTET = "gestartet";
inline constexpr std::string_view LAEUFT_WEITER = "laeuft_weiter";
inline constexpr std::string_view GEMERKT = "gemerkt";

inline constexpr double KONTROLLE_SEKUNDEN = 60.0;
inline constexpr double KONTROLLE_HOECHSTENS = 1800.0;
inline constexpr int KONTROLLE_ANTEIL = 20;
inline constexpr double SAMMELN_SEKUNDEN = 2.0;

// The settings areas in their fixed order: what a change of each means for
// the stock (look at the sources again, read with new OCR settings, evaluate
// with new reading settings, check direction and payments, recompute reports).
inline const std::vector<std::string> BEREICHE = {"aufnahme", "texterkennung", "lesen", "zuordnung",
                                                  "auswertung"};
// The file that keeps the fingerprints the last complete run applied.
inline constexpr std::string_view STAND_DATEI = "einstellungsstand.json";

// Raised from a run's progress callback when settings changed meanwhile.
// Like the pause signal it is no std::exception, so that no per-file or
// per-document failure handler on the way takes it for a failure.
struct Neustart {
  const char* what() const noexcept { return "Einstellungen geändert"; }
};

// Takes a reason; answers whether it took the run lock and launched a run.
using Starter = std::function<bool(const std::string& grund)>;

// The run-control mutex. Reentrant: a trigger holds it while it calls the
// starter. Lock order: control-scan mutex, this one, then the run lock
// (which is only ever tried).
std::recursive_mutex& steuer();

// Registers the data folder and how runs are started, and (once per
// process) the settings check after every save of the settings.
void einrichten(const fs::path& datenordner, Starter starter);
// Whether a starter is registered.
bool eingerichtet();

// "laeuft_weiter" while a run is active (it will look again), "gestartet"
// when the starter launched one, else "gemerkt".
std::string anstossen(const std::string& grund, const Starter& starter = {});

void nachsehen_vormerken();
// True once per request.
bool nachsehen_abholen();
// Asked by the run between documents: a pending request, or a control scan due.
bool nachsehen_faellig();
// Whether another run is needed after the current one.
bool offen();

// After `sekunden` triggers a run by itself, if automatic processing is on
// and consent is given for the registered data folder.
void spaeter_nachsehen(double sekunden, const std::string& grund = "Datei wird noch geschrieben");

// The first file under the source folders that intake would take in now, by
// names, sizes and times only; nothing when there is none.
std::optional<quellumfang::Kennung> neue_datei(const config::Settings& settings, db::Connection* conn);

// Whether the periodic control scan is due (now on the monotonic clock in seconds).
bool kontrolle_faellig(std::optional<double> jetzt = std::nullopt);
// The light check for a new file; occasion "takt" (scheduler tick) or
// "ordner" (folder watcher, which also looks while a run is active).
// Answers the trigger's outcome, "laeuft_weiter", or nothing.
std::optional<std::string> kontrolle(const config::Settings& settings, std::string_view anlass = "takt");
double abstand();

// The new-file notice for the pages: kennung, name, vor_sekunden; nothing
// before the first find.
std::optional<util::Json> meldung();

bool neustart_angefordert();
void neustart_anfordern();

// --- settings state ------------------------------------------------------------
// Area -> fingerprint: the first 16 hex digits of the SHA-256 of the area's
// values as canonical JSON (sorted keys, ", " and ": ", non-ASCII escaped).
// Without a connection, accounts and persons count as empty.
using Stand = std::map<std::string, std::string>;
Stand stand(const config::Settings& settings, db::Connection* conn = nullptr);
// The canonical text behind one area's fingerprint (for tests and diagnosis).
std::string stand_text(const config::Settings& settings, db::Connection* conn, std::string_view bereich);
// The map of the last complete run; nothing when missing or unreadable.
std::optional<Stand> angewandt(const fs::path& datenordner);
// Written atomically with sorted keys; throws on failure.
void angewandt_merken(const fs::path& datenordner, const Stand& s);
// Pending areas in BEREICHE order and the current map. Without a stored map
// the current one is stored and nothing is pending.
std::pair<std::vector<std::string>, Stand> ausstehend(const config::Settings& settings,
                                                      db::Connection* conn = nullptr);
// After-save listener: checks the settings once they rested SAMMELN_SEKUNDEN.
void einstellungen_gespeichert();
// Compares stored settings with what the last complete run applied; stops a
// running run at its document boundary or starts one. Answers pending areas.
std::vector<std::string> einstellungen_pruefen();
// The pending-settings hint for the run display: empty object when none is
// pending, else bereiche, wartet, seit_sekunden.
util::Json hinweis();
// The areas pending as the last check saw them.
std::vector<std::string> ausstehende_bereiche();

// Called by every run as it begins: earlier requests are fulfilled by it.
// The second call carries the settings state the run works with.
void lauf_beginnt(std::optional<Stand> zustand = std::nullopt);
// A run completed with the state it saw at its start: that state is applied.
void lauf_vollstaendig(const fs::path& datenordner, const Stand& zustand);

// Back to the initial state (tests, a fresh start).
void zuruecksetzen();

}  // namespace fendrel::laufsteuerung
