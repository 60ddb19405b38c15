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
// Shows a message before any interface exists (on Linux: prints it).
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
// Whether the process with this id is one of this program.
bool fendrel_prozess(long pid);
// Replaces a running instance: terminate, wait up to 20 seconds, kill.
bool loese_ab(const fs::path& data_dir, const util::Json& mark, double warten = 20.0);
bool bitte_nach_vorn(const std::string& basis, double zeitlimit = 2.0);
bool warte_bereit(const std::string& basis);

// Opens the address in a browser app window (Chromium-based browser found
// on PATH) or a browser tab (xdg-open); never blocks. False when nothing
// could be started (no graphical session, no browser).
bool oeffne_fenster(const std::string& adresse, const fs::path& data_dir);

}  // namespace fendrel::starter
