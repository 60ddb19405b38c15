#pragma once
// The program's own copy of the model service inside the data folder:
// fetching the pinned release archive (resumable, digest checked before
// anything is unpacked), unpacking it safely, starting, watching and
// stopping it, and a setup run that ends with the model downloads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/maintenance/fortschritt.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ausstattung {

namespace fs = std::filesystem;

inline constexpr std::string_view OLLAMA_FASSUNG = "v0.33.2";
inline constexpr std::uint64_t MAX_BYTES = 3221225472ULL;
inline constexpr std::size_t STUECK = 1048576;
inline constexpr const char* UMSCHALTER = "FENDREL_AUSSTATTUNG";
inline constexpr int STANDARD_PORT = 11434;

// A release archive: its file name, the expected SHA-256 and where it lies.
struct Archiv {
  std::string name;
  std::string sha256;
  std::string url;
};

// The archive of the running platform; nothing where none is offered.
std::optional<Archiv> archiv_fuer_plattform();

// The sentence the user interface shows verbatim.
class AusstattungFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};
// A run the user stopped; no failure.
class Angehalten : public AusstattungFehler {
 public:
  Angehalten() : AusstattungFehler("angehalten") {}
};

// The setup state; its `wobei` is the phase ("", "ollama", "entpacken",
// "start", "modelle", "fertig", "angehalten"), answered as `phase`.
// as_dict adds `version`.
class Lage : public fortschritt::Lage {
 public:
  Lage() : fortschritt::Lage("phase") {}
  util::Json as_dict() const;
};

Lage& LAGE();

bool unterstuetzt();
// FENDREL_AUSSTATTUNG trimmed and lower-cased is "0", "aus", "off" or "nein".
bool abgeschaltet();

fs::path fassungsordner(const fs::path& data_dir);
fs::path modellordner(const fs::path& data_dir);
// The unpacked executable, when the version folder is complete.
std::optional<fs::path> eigenes_ollama(const fs::path& data_dir);
// Bytes below <data>/ollama.
std::uint64_t groesse(const fs::path& data_dir);
// Stops the own service and deletes <data>/ollama; the bytes it held.
std::uint64_t entfernen(const fs::path& data_dir);

bool gewuenscht(const fs::path& data_dir);
void wuenschen(const fs::path& data_dir);
// The user's stop: no automatic start any more, the running steps end; partial downloads stay.
void anhalten(const fs::path& data_dir);
// stand.json (an empty object when missing or unreadable).
util::Json stand(const fs::path& data_dir);

// The verified archive in <data>/ollama; resumes a partial download with a
// range request. Throws AusstattungFehler or Angehalten.
fs::path lade_archiv(const fs::path& data_dir, const std::optional<Archiv>& archiv = archiv_fuer_plattform());
// Unpacks into `ziel` (through ziel + ".neu"); refuses absolute names, ".."
// parts, links that leave the folder and special files before writing
// anything. Returns the executable. Throws AusstattungFehler.
fs::path entpacke(const fs::path& archiv, const fs::path& ziel);

// True when a model service answers at the configured address afterwards;
// starts the own copy when none does.
bool starte_ollama(const fs::path& data_dir, const config::Settings& settings, double warte_sekunden = 30);
// Stops the process this program started, and nothing else.
void beende_ollama();

// "ollama" and/or "modelle".
std::vector<std::string> fehlt(const fs::path& data_dir, const config::Settings& settings);
// A setup run in the background; false while one runs.
bool einrichten(const fs::path& data_dir, const config::Settings& settings,
                const std::optional<Archiv>& archiv = archiv_fuer_plattform());
// The start-up entry: a setup run when wanted and something is missing.
bool automatisch(const fs::path& data_dir, const config::Settings& settings);

// The memory of this computer in GB (10^9 bytes), 0 where it cannot be
// read: the set-up wizards recommend the model by it.
double arbeitsspeicher_gb();

}  // namespace fendrel::ausstattung
