#pragma once
// The technical log. Every module logs through its own logger
// "fendrel.<module>" (get_logger); all of them feed the sinks of the root
// logger "fendrel", which setup_logging() fills once per process:
//   <logs>/processing.log  "2026-12-17 18:21:22,123 INFO fendrel.store: text"
//                          rotated before it would reach 2,000,000 bytes,
//                          backups processing.log.1 (newest) .. .5 (oldest)
//   standard error         "WARNING: text"
// Messages use fmt's "{}" placeholders. At INFO and above no document
// content (recognised text, amounts, supplier names) is logged.
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::logging_setup {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr std::size_t MAX_BYTES = 2'000'000;
inline constexpr int BACKUP_COUNT = 5;
inline constexpr std::string_view ROOT = "fendrel";
inline constexpr std::string_view FILE_PATTERN = "%Y-%m-%d %H:%M:%S,%e %* %n: %v";
inline constexpr std::string_view CONSOLE_PATTERN = "%*: %v";

// Creates the logs folder; adds the file and console handlers unless the root
// logger already has handlers. verbose: file at DEBUG (else INFO), console at
// INFO (else WARNING).
void setup_logging(const std::filesystem::path& logs_dir, bool verbose = false);

// "fendrel.<name>"; an empty name gives the root logger "fendrel".
Logger get_logger(std::string_view name);

// Whether the root logger has any handler.
bool eingerichtet();
// Removes and closes every handler of the root logger (tests, and before a
// fresh set-up on another folder).
void handler_entfernen();

// A rotating-file sink: rotates before a record
// would make the file reach max_bytes, keeping `backups` older files named
// <file>.1 .. <file>.<backups>.
std::shared_ptr<spdlog::sinks::sink> rotierende_datei(const std::filesystem::path& file,
                                                      std::size_t max_bytes, int backups);

// While alive, no log file under `folder` is held open: file handlers there
// are removed and closed, and recreated the same way when the scope ends
// (also after a failure).
class DateiprotokollPausiert {
 public:
  explicit DateiprotokollPausiert(const std::filesystem::path& folder);
  ~DateiprotokollPausiert();
  DateiprotokollPausiert(const DateiprotokollPausiert&) = delete;
  DateiprotokollPausiert& operator=(const DateiprotokollPausiert&) = delete;

  struct Entfernt {
    std::filesystem::path file;
    std::size_t max_bytes;
    int backups;
    spdlog::level::level_enum level;
  };

 private:
  std::vector<Entfernt> entfernt_;
};

}  // namespace fendrel::logging_setup
