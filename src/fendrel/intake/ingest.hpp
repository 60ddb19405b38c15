#pragma once
// Intake: walks the source folders, recognises files seen before without
// reading them, waits until new files rest, hashes them, copies each new
// content once into the store (or references it in place) and registers it
// as PENDING. A known content is never registered twice, whatever its name
// or place, and the original in the source folder is never touched.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::ingest {

namespace fs = std::filesystem;

inline constexpr int VERSUCHE = 3;
inline constexpr double PAUSE_SEKUNDEN = 1.5;
inline constexpr int AUFGEBEN_AB = 5;

struct IngestResult {
  std::vector<std::int64_t> new_ids;
  std::int64_t skipped_known = 0;
  std::int64_t skipped_unsupported = 0;
  std::vector<std::pair<std::string, std::string>> errors;  // (path, text)
  std::vector<std::string> nicht_abrufbar;
  std::int64_t unveraendert = 0;
  std::vector<std::string> ordner_probleme;
  std::int64_t uebersprungen_sonstige = 0;
  std::int64_t uebersprungen_gemerkt = 0;
  std::vector<std::string> notes;
  std::vector<std::string> waehrend_geaendert;
  std::int64_t geprueft = 0;
  std::int64_t ausgelassen_eigene = 0;
  std::vector<std::string> zu_frisch;
};

// Progress events: aufnahme_start, aufnahme (geprueft, neu, datei), aufnahme_ende.
// A failure raised by it ends the pass at once; registrations stay.
using Fortschritt = std::function<void(const std::string& ereignis, const util::Json& daten)>;

// One intake pass over the source folders.
IngestResult ingest_folder(db::Connection& conn, const config::Settings& settings,
                           const std::vector<std::string>& quellen, const Fortschritt& fortschritt = {});

// Where new files go: the inbox folder below dokumente/, and whether files
// are referenced in place instead of copied.
struct Ablageziel {
  std::string eingang;
  bool verweisen = false;
};
Ablageziel ablageziel(const config::Settings& settings, db::Connection* conn);

}  // namespace fendrel::ingest
