#pragma once
// Intake: walks the source folders, recognises files seen before without
// reading them, waits until new files rest, hashes them, copies each new
// content once into the store (or references it in place) and registers it
// as PENDING. A known content is never registered twice, whatever its name
// or place, and the original in the source folder is never touched.
#include <sys/stat.h>

#include <chrono>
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

inline constexpr double REIFE_SEKUNDEN = 5.0;
inline constexpr int VERSUCHE = 3;
inline constexpr double PAUSE_SEKUNDEN = 1.5;
inline constexpr int AUFGEBEN_AB = 5;
inline constexpr const char* ERLEDIGT = "_erledigt";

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

  util::Json to_json() const;
};

// Progress events: aufnahme_start, aufnahme (geprueft, neu, datei), aufnahme_ende.
// A failure raised by it ends the pass at once; registrations stay.
using Fortschritt = std::function<void(const std::string& ereignis, const util::Json& daten)>;

// One intake pass over the source folders.
IngestResult ingest_folder(db::Connection& conn, const config::Settings& settings,
                           const std::vector<std::string>& quellen, const Fortschritt& fortschritt = {});

// Every file under the readable sources (checked first; problems are added
// to `probleme`), in walk order.
void durchgehen(const std::vector<std::string>& quellen, std::vector<std::string>& probleme,
                quellumfang::Durchgang& durchgang, const std::function<void(const quellumfang::Fund&)>& ziel,
                db::Connection* conn = nullptr);
std::vector<fs::path> scan_sources(const std::vector<std::string>& quellen, std::vector<std::string>& probleme,
                                   quellumfang::Durchgang& durchgang);

// Folders the walk never enters (a source folder itself is never tested).
bool technischer_ordner(const fs::path& pfad, const fs::path& home);
// The cloud service a path lies in, for messages.
std::optional<std::string> cloud_dienst(const fs::path& pfad);
// Whether a file might still be being written.
bool zu_frisch(const struct stat& st, std::chrono::system_clock::time_point jetzt);
bool zu_frisch(const struct stat& st);
double reifezeit();
// Sets the settle time for the rest of the process (seconds, 0 and more).
void reifezeit_setzen(double sekunden);

// While alive, the settle time is zero (for callers that wrote the files themselves).
class OhneRuhezeit {
 public:
  OhneRuhezeit();
  ~OhneRuhezeit();
  OhneRuhezeit(const OhneRuhezeit&) = delete;
  OhneRuhezeit& operator=(const OhneRuhezeit&) = delete;

 private:
  double vorher_;
};

// Folder check of a source: "ok", "leer", "fehlt", "gesperrt" or "unerreichbar".
struct Ordnerlage {
  std::string lage;
  bool ok = false;
  std::string text;
  std::optional<std::string> dienst;
  std::string grund;
};
Ordnerlage pruefe_ordner(const fs::path& ordner, double zeitlimit_sekunden = 5.0);

// Where new files go: the inbox folder below dokumente/, and whether files
// are referenced in place instead of copied.
struct Ablageziel {
  std::string eingang;
  bool verweisen = false;
};
Ablageziel ablageziel(const config::Settings& settings, db::Connection* conn);

// The logical folder of a referenced document (own transaction).
void set_ablage_ordner(db::Connection& conn, std::int64_t document_id, const std::optional<std::string>& ordner,
                       bool pinned);

}  // namespace fendrel::ingest
