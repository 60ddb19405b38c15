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

// Registers the data folder and how runs are started.
void einrichten(const fs::path& datenordner, Starter starter);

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

// Called by every run as it begins: earlier requests are fulfilled by it.
void lauf_beginnt();

// Back to the initial state (tests, a fresh start).
void zuruecksetzen();

}  // namespace fendrel::laufsteuerung
