#pragma once
// Where the data folder lies, moving it, and keeping two processes from
// serving the same folder.
//
// The chosen folder is remembered in a pointer file (ordner.json) in the
// user's configuration folder; a forwarding file (umgezogen.json) in the
// default data folder repeats it, so a lost pointer can be restored. A move
// asked for in the settings is only recorded; the next start carries it out
// before anything is opened. Every process serving a folder holds its
// `Ordnersperre`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::datenordner {

namespace fs = std::filesystem;

class DatenordnerError : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// --- places ---------------------------------------------------------------------
fs::path zeiger_ordner();        // $XDG_CONFIG_HOME/fendrel or ~/.config/fendrel
fs::path zeiger_datei();         // <zeiger_ordner>/ordner.json
fs::path vorgabe_ordner();       // the default data folder, read at each call
fs::path weiterleitung_datei();  // <vorgabe_ordner>/umgezogen.json
fs::path sperr_ordner();         // <zeiger_ordner>/sperren

// --- pointer and forwarding files -------------------------------------------------
// A missing, unreadable or non-object file reads as an empty object; values
// that are not texts are dropped.
util::Json lese_zeiger();
// Writes the pointer (creating the configuration folder) and brings the
// forwarding file in line with it.
void schreibe_zeiger(const util::Json& zeiger);

// The forwarding target: absolute and not the default folder itself; unchecked.
std::optional<fs::path> weiterleitung();
// The configured folder: `umzug_von`, else `ordner` of the pointer, else a valid forwarding target.
std::optional<fs::path> gewaehlter_ordner();
// (source, target) while a move is pending.
std::optional<std::pair<fs::path, fs::path>> offener_umzug();
// True when the folder is the configured one (or the default without one).
bool ist_eingestellt(const fs::path& folder);
// For an explicitly named folder the program moved away from: the current folder.
std::optional<fs::path> statt_verlassenem(const fs::path& named);

struct Zielpruefung {
  bool ok = false;
  std::string grund;  // the sentence shown to the user, empty when ok
  std::uint64_t frei_bytes = 0;
  std::uint64_t noetig_bytes = 0;
};
Zielpruefung pruefe_ziel(std::string_view target, const fs::path& source);
// Checks the target and, when it passes, records the move for the next start.
Zielpruefung merke_umzug(const fs::path& source, std::string_view target);
void verwirf_umzug();
bool umzug_kann_gelingen();
void gleiche_weiterleitung_ab();
// Carries out a pending move; called once at start before anything is opened.
// Returns a sentence for the user when something happened or failed.
std::optional<std::string> fuehre_umzug_aus();

struct Umzugsfehler {
  std::string text;
  std::string zeit;
};
std::optional<Umzugsfehler> umzugsfehler();
std::optional<fs::path> altlast();
// (files, folders) of the pointer and forwarding files that name exactly this folder.
std::pair<std::vector<fs::path>, std::vector<fs::path>> verweise_auf(const fs::path& folder);

std::string menschlich(std::uint64_t bytes);  // 1536 -> "1.5 KB"
bool hat_fendrel_spuren(const fs::path& folder);

// --- the lock --------------------------------------------------------------------
// One key for every spelling of the same folder ("~", relative parts, links, NFC).
std::string sperr_schluessel(const fs::path& folder);

// The inter-process lock of one data folder (non-blocking flock on a lock file
// under the configuration folder). Instances in one process share one OS lock
// with a hold count; the folder is free again when every taking is released.
// The destructor releases.
class Ordnersperre {
 public:
  explicit Ordnersperre(const fs::path& folder);
  ~Ordnersperre();
  Ordnersperre(const Ordnersperre&) = delete;
  Ordnersperre& operator=(const Ordnersperre&) = delete;

  // Whether this process now holds the folder; retries until `warten` seconds passed.
  bool nehmen(double warten = 0);
  void freigeben();
  bool gehalten() const { return gehalten_; }
  const fs::path& datei() const { return datei_; }

 private:
  fs::path datei_;
  bool gehalten_ = false;
};

namespace detail {
// Tests: make the rename fail so that a move takes the copy path.
void umbenennen_verbieten(bool an);
// Tests: the free space reported for any target volume (nullopt: the real value).
void freier_platz(std::optional<std::uint64_t> bytes);
}  // namespace detail

}  // namespace fendrel::datenordner
