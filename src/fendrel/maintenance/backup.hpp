#pragma once
// Backups of the database and the configuration, and their restore.
//
// A backup is a folder "fendrel-backup-<local time>" in the backups folder
// holding a consistent snapshot of the database (SQLite's online backup from a read-only
// connection, so a running processing run goes on), a copy of config.toml and
// a manifest. The document store is not part of it.
//
// A restore cannot replace the database under the running program. It is
// verified first (integrity, schema version, digest, every active document
// file present), a fresh backup of the current state is made, and a small
// script does the swap after the program has ended. The swap never destroys
// the current database: the old files are moved aside into ".wiederherstellung"
// and the new file is moved in with one rename. A start that finds that folder
// finishes the swap or rolls it back (`wiederherstellung_fortsetzen`), so a
// kill at any point leaves either the old state or the new one.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/fehler.hpp"

namespace fendrel::backup {

namespace fs = std::filesystem;

inline constexpr std::string_view PRAEFIX = "fendrel-backup-";
inline constexpr std::string_view BEGLEITDATEIEN_VERMERK = ".begleitdateien-erneuern";
// The working folder of a swap in progress, in the data folder.
inline constexpr std::string_view TAUSCH_ORDNER = ".wiederherstellung";

// A backup that could not be written; carries one sentence for the user.
class SicherungFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

// The chosen backup does not exist or cannot be used; one sentence.
class WiederherstellenFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_gefunden; }
};

struct Eintrag {
  fs::path path;
  util::Json manifest;  // an empty object when missing or not valid JSON
};

// Writes a backup and rotates (never deleting `schonen`); returns the new
// folder. A full disk becomes SicherungFehler; other failures pass on. No
// partial folder stays behind.
fs::path create_backup(db::Connection& conn, const config::Settings& settings,
                       const std::optional<fs::path>& schonen = std::nullopt);

// Deletes all but the newest `backup.keep` backups, never `schonen`.
void rotieren(const config::Settings& settings, const std::optional<fs::path>& schonen = std::nullopt);

// Whether a backup folder was finished: its database and a readable
// manifest are there (the manifest is written last).
bool vollstaendig(const fs::path& ordner);

// Every whole "fendrel-backup-*" folder of the backups folder, newest first.
std::vector<Eintrag> list_backups(const config::Settings& settings);

struct Skript {
  std::string text;
  std::string endung;  // ".sh" or ".cmd"
  fs::path ordner;     // the verified backup folder
  // Documents whose file the backup names under a path that no longer
  // exists and that were found by their hash where they lie now (stored path
  // in the backup, path now); the restored database points there.
  std::vector<std::pair<std::string, std::string>> umbenannt;
};

enum class System { posix, windows };

// Verifies the backup `name` and builds the restore script for `pid`.
Skript wiederherstellen_skript(const fs::path& data_dir, const config::Settings& settings,
                               std::string_view name, pid_t pid,
                               System system = System::posix,
                               const std::optional<fs::path>& programm = std::nullopt);

// Writes the script into a new folder of its own under the temporary
// folder, both owner-only; returns the script's path.
fs::path skript_ablegen(const Skript& skript);

// The whole restore start: verify, back up the current state, write the
// marker and the script, start it detached, and end the program after
// `verzoegerung` through `beenden` (default: SIGTERM to ourselves, hard exit
// 6 s later). Returns the script's path and the documents found under
// another name.
struct Gestartet {
  fs::path skript;
  std::vector<std::pair<std::string, std::string>> umbenannt;
};
Gestartet wiederherstellen_starten(db::Connection& conn, const fs::path& data_dir,
                                  const config::Settings& settings, std::string_view name,
                                  std::chrono::milliseconds verzoegerung = std::chrono::milliseconds(1500),
                                  std::function<void()> beenden = {});

// At start, before any connection opens: finishes or rolls back a swap that
// was interrupted. Returns true when something was done.
bool wiederherstellung_fortsetzen(const fs::path& data_dir);

// After a restore (marker present): rewrites the sidecars of every document
// whose file exists, the trashed ones included; then, or without a marker,
// whatever a schema step queued for a rewrite (sidecar::ausstehende_schreiben).
// Returns their number; nothing without marker and queue.
std::optional<int> begleitdateien_nachziehen(db::Connection& conn, const config::Settings& settings);

// The name of a backup folder for a local time: "fendrel-backup-%Y%m%d-%H%M%S".
std::string ordnername(std::chrono::system_clock::time_point zeit);

}  // namespace fendrel::backup
