#pragma once
// Error reports: the user's text, an optional reply address, screenshots and
// a diagnosis of technical facts and counts (never document content, names
// or addresses), sent to the report address beside the update feed; written
// as a ZIP into the data folder when that server cannot be reached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/core/fehlerbericht.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::fehlerbericht {

inline constexpr std::size_t PROTOKOLL_ZEILEN = 300;
inline constexpr std::size_t MAX_BILDER = 5;
inline constexpr std::size_t MAX_BILD_BYTES = 5000000;

struct Bild {
  std::string name;  // without any folder
  std::string typ;   // MIME type as uploaded
  std::string daten;
};

struct Ergebnis {
  bool ok = false;
  std::optional<std::int64_t> nummer;
  std::string fehler;
  std::optional<std::filesystem::path> datei;
  std::vector<std::string> fehlende_bilder;
};

// The update feed's address without its last path segment, plus "/api/fehlerbericht".
std::string ziel_url(const config::Settings& settings);
std::string plattform();
util::Json diagnose(const config::Settings& settings);
// The last `zeilen` lines of logs/processing.log with names hidden.
std::string protokoll(const config::Settings& settings, std::size_t zeilen = PROTOKOLL_ZEILEN);
// The log text a report carries when the user switches it on: the activity
// log's sentences and the technical log, each under its own heading.
std::string protokolltext(const config::Settings& settings);

struct Bildpruefung {
  std::vector<Bild> angenommen;
  std::vector<std::string> fehlend;
};
Bildpruefung bilder_pruefen(const std::vector<Bild>& bilder);

Ergebnis senden(const config::Settings& settings, const std::string& text, const std::string& email = "",
                const std::vector<Bild>& bilder = {}, bool mit_protokoll = false, double zeitlimit_sekunden = 30);

// Writes <data>/fehlerberichte/fehlerbericht-<YYYYmmdd-HHMMSS>.zip; errors reach the caller.
std::filesystem::path als_datei(const config::Settings& settings, const std::string& text, const std::string& email,
                                const std::vector<Bild>& bilder, const std::optional<util::Json>& diagnose,
                                const std::string& protokolltext);

}  // namespace fendrel::fehlerbericht
