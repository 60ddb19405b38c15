#pragma once
// Removal of the program: one place that knows where everything the program
// fetched or created lies, shows it, and removes it. At the level "samt allen
// Daten" the data folder goes too, but only when the deletion protection lets
// it. A running program cannot delete itself, so a small script does it after
// the process has ended. The user's source folders are never touched.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::entfernen {

namespace fs = std::filesystem;

inline constexpr std::string_view BESTAETIGUNG = "entfernen";
inline constexpr std::string_view LAUNCHD_LABEL = "eu.zelk.fendrel";
inline constexpr std::string_view SCHTASK = "fendrel-web";

struct Posten {
  std::string was;
  std::string wo;
  std::uint64_t bytes = 0;
  bool geht = false;
  bool da = false;
  std::string hinweis;
  std::string groesse() const;  // "nicht vorhanden", "leer", "12 KB", "3 MB", "1.0 GB"
  util::Json to_json() const;
};

enum class System { posix, windows };

// The installed program: the nearest ".app" bundle above the executable (the
// copy in /Applications for a translocated one), nothing when not packaged.
std::optional<fs::path> programm_pfad(const fs::path& executable, bool paketiert = true);

std::vector<std::string> autostart_eintraege(System system = System::posix);
std::vector<Posten> bestand(const fs::path& data_dir, const config::Settings& settings, bool alles = false);
std::string schlussmeldung(bool alles);

struct Skript {
  std::string text;
  std::string endung;
};
// With `alles` the deletion check runs first (datenhaltung::AufbewahrungFehler).
Skript skript(const fs::path& data_dir, const config::Settings& settings, bool alles, pid_t pid,
              System system = System::posix, const std::optional<fs::path>& programm = std::nullopt);

// Writes the script, starts it detached and ends the program 1.5 s later
// through `beenden` (default: SIGTERM to ourselves, hard exit 6 s later).
fs::path starte(const fs::path& data_dir, const config::Settings& settings, bool alles = false,
                std::function<void()> beenden = {});

// Emergency use only: the deletion check, then the folder goes.
void loesche_lokal(const fs::path& ordner);

// Sizes: every file below a folder (unreadable entries skipped), 0 when missing.
std::uint64_t groesse_von(const fs::path& p);

}  // namespace fendrel::entfernen
