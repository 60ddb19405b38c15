#pragma once
// The desktop start: what runs when the program is started without a verb.
// It keeps one serving instance per data folder, completes a pending move of
// the data folder, decides where to listen and on which port, builds the web
// application and serves it on the main thread; the interface opens in a
// browser app window or tab when one can be started.
//
// Also here, as far as the start needs them: the instance mark laeuft.json
// and the routines that talk to a running instance.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/datenordner.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/http_server.hpp"

namespace fendrel::starter {

namespace fs = std::filesystem;

inline constexpr std::string_view LEISE = "--leise";
inline constexpr std::string_view UEBERNEHMEN = "--uebernehmen";
inline constexpr int PORT_ERSTER = 8000;
inline constexpr int PORT_LETZTER = 8019;
// The web verb's standby looks again after this many seconds.
inline constexpr double BEREITSCHAFT_TAKT = 30.0;
// A restart intent counts this many seconds.
inline constexpr double NEUSTART_ABSICHT_FRIST = 60.0;

// The command line: takes the whole argument list and returns the exit
// status. The command-line frame installs itself here.
using Befehlszeile = std::function<int(const std::vector<std::string>&)>;
void befehlszeile_setzen(Befehlszeile befehlszeile);

// The program's entry without the program name; returns the exit status.
int main(const std::vector<std::string>& args);

int starte(const fs::path& data_dir, datenordner::Ordnersperre& sperre, bool leise, bool uebernehmen);

// The candidates in order: the wish (unless absent or 0), then 8000 to 8019.
std::vector<int> port_kandidaten(std::optional<int> wunsch);
// A free port on `host` (tested by binding; the socket is closed again);
// the system's choice when every candidate is busy. Throws web::WebFehler
// when even that fails.
int freier_port(std::optional<int> wunsch, const std::string& host = "127.0.0.1");
// The same, but the server itself binds the port and keeps it; returns the
// port, or nullopt with `fehler` set when nothing could be bound.
std::optional<int> port_nehmen(web::HttpServer& server, std::optional<int> wunsch, const std::string& host,
                               std::string* fehler = nullptr);

fs::path umzug_beim_start(const fs::path& data_dir, bool uebernehmen);
std::string umzug_laeuft_text();
// Shows a message before any interface exists: printed, and as a desktop
// notice when no terminal shows it but a graphical session runs.
void melde(std::string_view text, bool auskunft = false);
// Sends absent console streams into logs/start.log.
void stille_ausgabe(const fs::path& data_dir);

// --- instance mark --------------------------------------------------------------
std::optional<util::Json> marke(const fs::path& data_dir);
void merke(const fs::path& data_dir, int port, std::string_view schema = "http");
// Removes the mark; with `nur_wenn` only while pid, port and seit still match.
void vergiss(const fs::path& data_dir, const std::optional<util::Json>& nur_wenn = std::nullopt);
using Probe = std::function<bool(const std::string& basis)>;
// The base address of an instance serving this folder, or nullopt; removes a stale mark.
std::optional<std::string> laufende_instanz(const fs::path& data_dir, const Probe& probe = {});
// GET <basis>gesundheit answers a JSON object with status "ok".
bool probe(const std::string& basis, double zeitlimit = 1.5);
bool ist_aelter(const std::optional<util::Json>& mark);
bool ist_aelter(std::string_view alt, std::string_view neu);
// The running executable (a file replaced by an update keeps its old path).
fs::path eigene_programmdatei();
// Whether the process with this id runs this program's executable (the same
// file as `programm`). Never by its name or arguments: the default data
// folder carries the program's name, so an editor on a data file would pass.
bool fendrel_prozess(long pid, const fs::path& programm = eigene_programmdatei());
// Whether the process holds a socket listening on this TCP port.
bool haelt_port(long pid, int port);
// The health answer at <basis>gesundheit as an object, or nothing.
std::optional<util::Json> gesundheit_von(const std::string& basis, double zeitlimit = 1.5);
// The process of the mark when it is proven to be this folder's instance:
// this program's executable, holding the mark's port, and answering there
// with this folder's instance id. Only such a process is ever signalled.
std::optional<long> instanz_prozess(const fs::path& data_dir, const util::Json& mark);
// Replaces a running instance: terminate, wait up to 20 seconds while its
// address answers or its process lives, kill; then removes its mark if unchanged.
bool loese_ab(const fs::path& data_dir, const util::Json& mark, double warten = 20.0);
bool bitte_nach_vorn(const std::string& basis, double zeitlimit = 2.0);
bool warte_bereit(const std::string& basis);

// Opens the address in a browser app window (Chromium-based browser found
// on PATH) or a browser tab (xdg-open); never blocks. False when nothing
// could be started (no graphical session, no browser).
bool oeffne_fenster(const std::string& adresse, const fs::path& data_dir);
// Opens the address in the default browser (xdg-open); false without one.
bool oeffne_browser(const std::string& adresse);
// True when the previous instance's window points to another port than the new one.
bool fenster_ersetzen(const std::optional<util::Json>& vorher, int fenster_port);

// --- the program's own model service, old bundles, discovery ------------------------
// Processes whose executable lies inside <data_dir>/ollama.
std::vector<long> eigene_modelldienste(const fs::path& data_dir);
// Asks them to end, waits up to `warten` seconds, kills those still there.
// Does nothing when none runs; a model service started from elsewhere is never touched.
void beende_eigenes_ollama(const fs::path& data_dir, double warten = 8.0);
// Removes the folder a self-replacement left beside the application bundle;
// false when there is none (always on Linux, which has no bundle).
bool aufraeumen_alt();
// Starts the LAN discovery for the folder; false: not available in this build.
bool rundruf_starten(const fs::path& data_dir);

// --- restart --------------------------------------------------------------------------
// The command that starts this program again with --uebernehmen; nothing
// when it runs from its source tree.
std::optional<std::vector<std::string>> neustartbefehl();
bool neustart_absicht_aktiv(const fs::path& data_dir);
void neustart_absicht_schreiben(const fs::path& data_dir);
void neustart_absicht_loeschen(const fs::path& data_dir);
// Starts the command detached in a session of its own. Throws on failure.
void losgeloest_starten(const std::vector<std::string>& befehl);
using NeustartStarter = std::function<void(const std::vector<std::string>&)>;
// Starts a successor that takes this instance over; false while an intent
// younger than 60 seconds exists, without a restart command, or when the
// start fails ("Neustart nicht gestartet: {fehler}" printed). `befehl`
// replaces neustartbefehl() (tests).
bool neustarten(const NeustartStarter& starter = {}, std::optional<fs::path> data_dir = std::nullopt,
                std::optional<std::vector<std::string>> befehl = std::nullopt);

// --- the web verb ------------------------------------------------------------------------
// Waits until the folder is free (completing a pending move unless the
// folder was named), then returns the data-folder lock taken; `data_dir`
// names the folder to serve. Prints the waiting sentence once.
std::unique_ptr<datenordner::Ordnersperre> web_umzug(fs::path& data_dir, bool ausdruecklich,
                                                     double takt = BEREITSCHAFT_TAKT);
// `fendrel web`: standby, then serve on the fixed port until interrupt (status
// 1) or termination (status 0); the mark is removed and the lock released.
int web(fs::path& data_dir, bool ausdruecklich, int port, bool nicht_oeffnen);

}  // namespace fendrel::starter
