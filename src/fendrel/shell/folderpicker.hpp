#pragma once
// Choosing folders: the system's own folder dialog, opened by the server on
// the computer that shows the window, and a built-in folder browser whose
// listing the server provides (works without any window system). Also the
// readability probe of a folder with its sentence for the user.
//
// Dialog tools run as argument vectors (no shell); a path with quotes or
// blanks arrives as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/filing/netzordner.hpp"

namespace fendrel::folderpicker {

namespace fs = std::filesystem;

inline constexpr int DIALOG_TIMEOUT = 120;

inline constexpr std::string_view LAGE_OK = "ok";
inline constexpr std::string_view LAGE_FEHLT = "fehlt";
inline constexpr std::string_view LAGE_GESPERRT = "gesperrt";
inline constexpr std::string_view LAGE_LEER = "leer";
inline constexpr std::string_view LAGE_UNERREICHBAR = "unerreichbar";

// One listed folder (also what the network-drive listing gives).
using Entry = netzordner::Schnellziel;

// The outcome of a probe.
struct Ordnerlage {
  std::string pfad;
  std::string lage;
  std::int64_t dateien = 0;
  std::string grund;
  bool gezaehlt = false;
  bool netz = false;
  bool ok() const { return lage == LAGE_OK || lage == LAGE_LEER; }
  std::optional<std::string> dienst() const;
  std::string text() const;
};

// Whether a system dialog exists here, with its name or the reason.
std::pair<bool, std::string> native_available();
// (path, true) a choice; (nothing, true) a cancel; (nothing, false) no dialog came.
std::pair<std::optional<std::string>, bool> systemdialog(const std::optional<std::string>& start = std::nullopt);
std::optional<std::string> choose_native(const std::optional<std::string>& start = std::nullopt);

// The argument list of the Linux dialog tool for a start folder (zenity or kdialog).
std::vector<std::string> dialog_befehl(const std::string& werkzeug, const std::optional<std::string>& start);
// Quoting for the other systems' dialog scripts.
std::string applescript_pfad(std::string_view pfad);
std::string powershell_pfad(std::string_view pfad);

struct Liste {
  std::string ordner;
  std::vector<Entry> eintraege;
  std::optional<std::string> eltern;
};
// The built-in browser: folders only, hidden names left out, sorted by lowercase name.
Liste browse(const std::optional<std::string>& pfad = std::nullopt);
std::vector<Entry> quick_targets();

// Never throws; with a time limit the probe runs on a thread of its own and
// a folder that does not answer in time is "unerreichbar".
Ordnerlage pruefe_ordner(const std::string& pfad, bool zaehlen = true,
                         std::optional<double> zeitgrenze = std::nullopt);

// Only macOS has a privacy settings page to open; false here.
bool einstellungen_oeffnen();

}  // namespace fendrel::folderpicker
