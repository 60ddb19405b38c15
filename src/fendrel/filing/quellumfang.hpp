#pragma once
// What a source folder brings into processing, decided before any file is
// read: the walk through a folder tree (directory listings and metadata only,
// no file is ever opened, so cloud folders download nothing), the exclusions
// a person confirmed, the program's own folders, overlapping sources, and
// known files recognised by path, size and modification time.
//
// Intake, the run control's check for a new file and the inventory preview
// all walk with Durchgang, so they never disagree about what is new.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::config {
struct Settings;
}

namespace fendrel::quellumfang {

namespace fs = std::filesystem;

// Raised inside a walk when its cancel test answers yes.
class Abgebrochen : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  Abgebrochen() : Fehler("Durchgang abgebrochen") {}
};

// Comparison key: the real path (links resolved; the absolute path when that
// fails), case as the system compares names (unchanged here).
std::string normiert(const fs::path& path);
// Whether `key` equals `bereich` or lies below it.
bool liegt_in(const std::string& key, const std::string& bereich);
// Device and node numbers as stored: unsigned values of 2^63 and more wrap
// to negative signed 64-bit numbers.
std::int64_t falten(std::uint64_t wert);

// Keys of the folders the program fills itself (store, database folder,
// backups, logs, output, the mirror folder, and the temporary folder unless
// `mit_temp` is false). The data folder as a whole is not among them.
std::set<std::string> eigene_ordner(const config::Settings& settings, bool mit_temp = true);
std::string temp_schluessel();

// A cloud placeholder whose content lives only online. Linux reports no such
// flag in its metadata; the flag word is tested where the platform has one.
bool nur_online(const struct stat& st);

struct Ausschluss {
  std::int64_t id = 0;
  std::string quelle, pfad, anzeige;
  std::optional<std::int64_t> laufwerk, knoten;
  std::string grund = "von_hand";
  std::optional<std::int64_t> dateien;
  std::string angelegt;
  std::optional<std::string> aufgehoben;
  // The form for the pages, with `name` and `vorhanden` (the key is a folder now).
  util::Json to_json() const;
};

// This device's exclusions, newest first; empty without a connection or table.
std::vector<Ausschluss> ausschluesse(db::Connection* conn, bool mit_aufgehobenen = false);
// Process-wide counter, raised by every confirmation and withdrawal.
std::int64_t ausschluss_version();
// Confirms the exclusion of `ordner` (a person's decision, never a rule's).
Ausschluss ausschliessen(db::Connection& conn, const std::string& quelle, const fs::path& ordner,
                         const std::string& grund = "von_hand",
                         std::optional<std::int64_t> dateien = std::nullopt);
// Withdraws it; the row as it now stands, nothing for an unknown id.
std::optional<Ausschluss> aufheben(db::Connection& conn, std::int64_t id);
// The exclusion follows its folder to a new place.
void umziehen(db::Connection& conn, const Ausschluss& ausschluss, const fs::path& neuer_pfad);

// The effective exclusions of one walk.
struct Ausschlussliste {
  std::vector<Ausschluss> eintraege;
  std::map<std::string, Ausschluss> nach_pfad;
  std::map<std::pair<std::int64_t, std::int64_t>, Ausschluss> verloren;

  static Ausschlussliste aus(db::Connection* conn);
  static Ausschlussliste aus_pfaden(const std::vector<fs::path>& pfade);
  explicit operator bool() const { return !eintraege.empty(); }
  // The innermost excluded area containing `key`.
  std::optional<Ausschluss> trifft(const std::string& key) const;
  // A lost exclusion met again at a new place under the same name.
  std::optional<Ausschluss> wiedergefunden(std::uint64_t laufwerk, std::uint64_t knoten,
                                           const std::string& name) const;
};

// One file found by the walk.
struct Fund {
  fs::path pfad;
  std::string ordner_schluessel;  // key of the folder it was listed in
  bool hat_eintrag = true;        // false for a file reached through a link
  struct stat st {};              // the entry's own metadata, or the link target's
  std::optional<Ausschluss> ausschluss;
  bool verknuepft = false;
};

// One walk (over one or several roots). Never shared between threads.
class Durchgang {
 public:
  // inputs
  Ausschlussliste ausschluesse;
  std::set<std::string> eigene;
  bool mitzaehlen = false;
  std::function<bool()> abbruch;
  // Returns a fresh list, or nothing when it has not changed.
  std::function<std::optional<Ausschlussliste>()> nachladen;

  // results
  int technisch = 0;
  std::vector<fs::path> eigene_gefunden;
  int verknuepfungen = 0;
  std::vector<fs::path> nicht_lesbar;
  std::vector<std::pair<Ausschluss, fs::path>> verschoben;
  int ordner = 0;

  // Every file below `wurzel`, in the order of a sorted list of all paths,
  // handed to `ziel` one at a time. A failure raised by `ziel` ends the walk.
  void dateien(const fs::path& wurzel, const std::function<void(const Fund&)>& ziel,
               const std::optional<fs::path>& home = std::nullopt);

 private:
  void ordner_gehen(const std::string& pfad, const std::string& key, const std::optional<Ausschluss>& geerbt,
                    const fs::path& home, const std::function<void(const Fund&)>& ziel);
  void verknuepfung(const std::string& pfad, const std::string& ordner_key, const std::optional<Ausschluss>& geerbt,
                    const std::function<void(const Fund&)>& ziel);
  void pruefen();
};

struct Quellordnung {
  std::vector<std::string> wurzeln;                            // as entered, in the given order
  std::vector<std::pair<std::string, std::string>> enthalten;  // (skipped source, its container)
};
Quellordnung quellen_ordnen(const std::vector<std::string>& quellen);

// Identity of a file without reading it: path text, size, local modification time.
struct Kennung {
  std::string pfad;
  std::int64_t groesse = 0;
  std::string mtime;
  std::string schluessel() const;
};
Kennung kennung(const fs::path& pfad, const struct stat& st);
// Local ISO date-time without offset; microseconds only when not zero.
std::string mtime_text(const struct stat& st);

class BekannteDateien {
 public:
  bool enthaelt(const Kennung& k) const { return menge_.count(k.schluessel()) > 0; }
  void hinzu(const Kennung& k) { menge_.insert(k.schluessel()); }
  std::size_t size() const { return menge_.size(); }

 private:
  std::unordered_set<std::string> menge_;
};
// Identities of every document row (trash included) and of this device's
// further locations of existing documents; two queries for the whole walk.
BekannteDateien bekannte_dateien(db::Connection* conn);

// Records a further location of known content (own transaction).
void merke_fundort(db::Connection& conn, const std::string& pfad, std::int64_t groesse, const std::string& mtime,
                   const std::string& sha256, std::int64_t document_id);

// ---- the sources as a whole: folder checks, settle time, the walk over all of them

inline constexpr double REIFE_SEKUNDEN = 5.0;
inline constexpr const char* ERLEDIGT = "_erledigt";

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

// While alive, the files under `ordner` that are within the settle time but
// kept their size and times over one short look (`pause`, taken once for all
// of them) count as settled: a folder handed over by hand is read at once,
// and only a file still being written waits out the settle time. A settled
// file that changes afterwards is too fresh again.
class Ausgewachsen {
 public:
  explicit Ausgewachsen(const std::vector<fs::path>& ordner,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(250));
  ~Ausgewachsen();
  Ausgewachsen(const Ausgewachsen&) = delete;
  Ausgewachsen& operator=(const Ausgewachsen&) = delete;
  std::size_t ruhig() const { return ruhig_.size(); }  // fresh files taken as settled
  std::size_t wachsend() const { return wachsend_; }   // fresh files that changed during the look
  bool geschaut() const { return geschaut_; }          // whether there was anything to look at twice

  struct Stand {
    unsigned long long geraet, inode;
    long long groesse, geaendert_ns, status_ns;
    auto operator<=>(const Stand&) const = default;
  };

 private:
  std::vector<Stand> ruhig_;
  std::size_t wachsend_ = 0;
  bool geschaut_ = false;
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

// Every file under the readable sources (checked first; problems are added
// to `probleme`), in walk order.
void durchgehen(const std::vector<std::string>& quellen, std::vector<std::string>& probleme,
                Durchgang& durchgang, const std::function<void(const Fund&)>& ziel,
                db::Connection* conn = nullptr);

}  // namespace fendrel::quellumfang
