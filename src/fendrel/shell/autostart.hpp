#pragma once
// Starting the web server at login: an XDG autostart entry on Linux
// desktops (~/.config/autostart/fendrel.desktop, honouring XDG_CONFIG_HOME),
// a launchd agent on macOS, a scheduled task on Windows. This build runs on
// Linux; the agent file and the task's command line are built here all the
// same, so that their forms stay tested.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/core/prozess.hpp"

namespace fendrel::autostart {

namespace fs = std::filesystem;

inline constexpr const char* LABEL = "eu.zelk.fendrel";
inline constexpr const char* TASK_NAME = "fendrel-web";
inline constexpr const char* NUR_MAC_WINDOWS = "Autostart wird nur auf macOS und Windows unterstützt";

class AutostartFehler : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Plattform { xdg, macos, windows, windows_paket, andere };
Plattform plattform();

// The started command: program, data-folder arguments (only for a folder
// other than the pointer's or the default), "web", "--port", port, "--no-open".
std::vector<std::string> befehl(const std::string& programm, const fs::path& datenordner, bool ordner_eingestellt,
                                int port = 8000);
// The launchd agent file for these arguments.
std::string plist(const std::vector<std::string>& argumente);
// One command line by the quoting rules of the Microsoft C runtime.
std::string windows_zeile(const std::vector<std::string>& argumente);
// The value of a desktop entry's Exec key: each argument quoted where it
// holds a reserved character, "%" doubled, then escaped as a string value.
std::string exec_zeile(const std::vector<std::string>& argumente);
// The XDG autostart entry that runs these arguments at login, without a window.
std::string xdg_eintrag(const std::vector<std::string>& argumente);
// $XDG_CONFIG_HOME/autostart/fendrel.desktop, or ~/.config/autostart/ when unset.
fs::path xdg_datei();

using Ausfuehren = std::function<prozess::Ergebnis(const std::vector<std::string>&)>;

// A message, or AutostartFehler with the tool's words or the platform sentence.
std::string install(const fs::path& datenordner, int port = 8000, Plattform p = plattform(), Ausfuehren ausfuehren = {},
                    const fs::path& home = {});
std::string remove(Plattform p = plattform(), Ausfuehren ausfuehren = {}, const fs::path& home = {});

}  // namespace fendrel::autostart
