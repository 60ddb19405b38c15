#pragma once
// The Chromium app window: a Chromium-family browser started with --app in
// a private profile (the folder `fenster` in the data folder), so that the
// interface gets a window of its own without tabs and address bar. The
// program recognises its window processes by that profile path in their
// command line; the user's own browser runs with another profile and is
// never touched. Without such a browser, or with FENDREL_FENSTER switched
// off, the address opens in a tab of the default browser.
//
// No state is kept here: the truth is the process list and the profile folder.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::fenster {

namespace fs = std::filesystem;

inline constexpr int BREITE = 1280;
inline constexpr int HOEHE = 900;

// A program on the search path, or nothing.
std::optional<std::string> auf_pfad(std::string_view name);

// The browser executable: the platform's install places first, then the
// first of the Chromium-family command names on the search path.
std::optional<std::string> chromium();

// Where the window opens: its size, and the position and maximised state
// the user last gave it.
struct Platz {
  int breite = BREITE;
  int hoehe = HOEHE;
  std::optional<std::pair<int, int>> position;
  bool maximiert = false;
  bool operator==(const Platz&) const = default;
};
// The smallest remembered size that counts.
inline constexpr int MIN_BREITE = 900;
inline constexpr int MIN_HOEHE = 600;

// The place the window last had: Chromium records the bounds of an app
// window in the profile (`Default/Preferences`, keyed by the address's host
// and path) whenever the user moves or resizes it. That record for this
// address, else the one of the start page, else the default size. A size
// below 900 × 600 counts as none; size and position are clamped to the work
// area recorded with it. An unreadable record never raises.
Platz platz(const fs::path& profilordner, const std::string& adresse);

// The browser's argument list; with a pin the window accepts exactly that
// one certificate without a warning page.
std::vector<std::string> befehl(const std::string& browser, const std::string& adresse, const fs::path& profil,
                                const std::optional<std::string>& pin = std::nullopt, const Platz& platz = {});

// FENDREL_FENSTER is "0", "aus", "off" or "nein" (trimmed, any case).
bool abgeschaltet();

fs::path profil(const fs::path& datenordner);

// One process with its command line.
struct Prozess {
  pid_t pid = 0;
  std::vector<std::string> argumente;
};
// Every process using the profile (main process and children, also those
// that lost their window), from the given list or the system's.
std::vector<Prozess> prozesse(const fs::path& datenordner, const std::optional<std::vector<Prozess>>& liste = {});
// All processes of the system with readable command lines.
std::vector<Prozess> alle_prozesse();
// A window is really shown: a renderer that is not an extension process.
bool laeuft(const fs::path& datenordner, const std::optional<std::vector<Prozess>>& liste = {});
// Asks politely, kills what is left after `warten` seconds; answers the
// number of processes found. The profile stays.
int schliesse(const fs::path& datenordner, double warten = 5.0);
// Opens the window (true, also when one is already shown) or a browser tab (false).
bool oeffne(const std::string& adresse, const fs::path& datenordner, bool ersetzen = false);
// The process still runs (a zombie does not; any error counts as not running).
bool lebt(pid_t pid);

// The Base64 SHA-256 over the DER public-key info of the data folder's own
// certificate; nothing without one.
std::optional<std::string> zertifikat_pin(const fs::path& datenordner);

}  // namespace fendrel::fenster
