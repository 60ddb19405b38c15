#pragma once
// Fetching the installer the update feed names, the folder of downloaded
// installers, the update log, installation (on this system: opening the
// installer for the user) and the automatic mode. Nothing is stored whose
// digest does not match, and nothing unsigned is fetched while a key is set.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/maintenance/aktualisierung.hpp"
#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::aktualisieren {

namespace fs = std::filesystem;
using aktualisierung::Version;

inline constexpr const char* ORDNER = "updates";
inline constexpr const char* PROTOKOLL = "protokoll.json";
inline constexpr std::size_t MAX_EINTRAEGE = 200;
inline constexpr std::uint64_t MAX_BYTES = 524288000ULL;
inline constexpr int MAX_VERSUCHE = 3;

class LadeFehler : public Fehler {
 public:
  using Fehler::Fehler;
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
};

struct Stand {
  bool laeuft = false;
  std::string version;
  std::string quelle;
  long long geladen = 0;
  long long gesamt = 0;
  std::string fehler;
  std::string fertig;
  bool installiert = false;
  double installiert_seit = 0;
  bool wartet = false;
  int anteil() const;
};

// The last n log entries, newest first.
util::Json protokoll(const fs::path& data_dir, std::size_t n = 20);
// Nothing when the version may be downloaded, else the reason for the user.
std::optional<std::string> darf_laden(const Version& version, const config::Settings& settings);
std::string dateiname(const Version& version);
fs::path zieldatei(const fs::path& data_dir, const Version& version);
// The downloaded and verified installer of this version.
std::optional<fs::path> bereit(const fs::path& data_dir, const Version& version);
Stand stand();

// How the bytes travel; tests put a local server behind it.
using Leitung = std::function<void(const std::string& url, const std::function<void(long, long long)>& kopf,
                                   const std::function<bool(std::string_view)>& empfaenger, long& status)>;
Leitung standard_leitung();

// Downloads in the caller's thread; the installer's path, or LadeFehler.
fs::path lade(const fs::path& data_dir, const Version& version, const config::Settings& settings,
              const std::string& quelle = "hand", const Leitung& leitung = standard_leitung());
// In the background; false while a download runs.
bool starte(const fs::path& data_dir, const Version& version, const config::Settings& settings,
            const std::string& quelle = "hand", std::function<void(const fs::path&)> danach = {},
            const Leitung& leitung = standard_leitung());
// Deletes downloaded installers (never the log); the bytes freed.
std::uint64_t aufraeumen(const fs::path& data_dir, const std::optional<fs::path>& behalte = std::nullopt);

// --- installation and automatic mode ---
// Re-hashes, then on this system opens the installer for the user.
bool installiere(const fs::path& data_dir, const fs::path& installer, const std::string& version,
                 const std::string& sha256);
bool oeffne(const fs::path& data_dir, const fs::path& installer, const std::string& version);
// "" when an installation may start now, else the reason.
std::string warte_grund();
// The processing run's state for warte_grund: active, done, total (0 unknown).
void setze_laufabfrage(std::function<std::optional<std::pair<long long, long long>>()> abfrage);
void melde_eingabe(bool offen);
bool eingabe_offen();
// "eingespielt", "wartet" or "nichts".
std::string einspielen_sobald_moeglich(const fs::path& data_dir, const fs::path& installer, const std::string& version,
                                       const std::string& sha256, std::function<bool()> gewollt = {});
// "nichts", "laeuft", "gestartet", "eingespielt" or "wartet".
std::string sofort(const fs::path& data_dir, const std::optional<aktualisierung::Hinweis>& hinweis,
                   const config::Settings& settings, const std::string& quelle = "hand");
// "nichts", "gemeldet", "gestartet", "eingespielt" or "wartet".
std::string hintergrund(const fs::path& data_dir, const config::Settings& settings,
                        const std::optional<aktualisierung::Hinweis>& hinweis,
                        std::function<void(const std::string&, const std::string&)> benachrichtigen = {});
bool uebernimmt_selbst(const fs::path& data_dir, const config::Settings& settings,
                       const std::optional<aktualisierung::Hinweis>& hinweis);
// Runs the automatic step now, without a notifier: in a background thread,
// or in the caller's when `im_faden` is false. False while a triggered step
// still runs. A failure is logged, never raised.
bool anstossen(const fs::path& data_dir, std::function<config::Settings()> einstellungen,
               std::function<std::optional<aktualisierung::Hinweis>(const config::Settings&)> hinweis_holen,
               bool im_faden = true);
// The side bar's state: phase, version, anteil, grund, fehler.
util::Json lauf();

}  // namespace fendrel::aktualisieren
