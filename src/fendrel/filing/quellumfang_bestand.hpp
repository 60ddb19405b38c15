#pragma once
// The inventory preview of a folder before it becomes a source: a counting
// walk (no file opened) that tallies per subfolder what the folder would
// bring (candidates, new and known files, images, numbered series, raw and
// media files, files only online) and from a few named thresholds asks
// about large or mixed subfolders. Names, sizes and series are reasons for a
// question, never for leaving something out unasked; whoever does not answer
// gets everything processed. Nothing here writes to the database.
//
// Each preview runs on its own thread; at most six are kept.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::quellumfang {

inline constexpr std::int64_t VORSCHAU_AB_KANDIDATEN = 1000;
inline constexpr std::int64_t VIELE_DATEIEN_AB = 5000;
inline constexpr std::int64_t BILDER_AB = 500;
inline constexpr double BILDANTEIL_AB = 0.9;
inline constexpr double SERIENANTEIL_AB = 0.5;
inline constexpr std::int64_t ROHDATEN_AB = 20;
inline constexpr std::int64_t SERIE_MINDESTENS = 20;
inline constexpr std::size_t WICHTIGE_UNTERORDNER = 8;
inline constexpr std::size_t VORSCHAUEN_HOECHSTENS = 6;

struct Zaehler {
  std::int64_t dateien = 0, kandidaten = 0, neu = 0, bekannt = 0, nicht_unterstuetzt = 0, bilder = 0, serie = 0,
               rohdaten = 0, nur_online = 0;
  Zaehler& operator+=(const Zaehler& o);
  Zaehler operator-(const Zaehler& o) const;
};

// One folder of the tree the preview builds.
struct Knoten {
  std::string pfad;  // as shown
  std::string echt;  // comparison key
  Zaehler eigen;     // files directly in it
  std::vector<std::unique_ptr<Knoten>> kinder;  // in the order first met
  std::map<std::string, std::size_t> kind_index;
  std::vector<std::pair<std::string, std::int64_t>> serien;  // open while walking
  std::string beispiel;
  Zaehler summe;  // own counter plus all children, computed once after the walk

  Knoten* kind(const std::string& name);
};

// Series key of a file stem: the stem without a trailing run of at least
// three digits, case-folded; nothing when the stem ends otherwise.
std::optional<std::string> serienschluessel(const std::string& stamm);
// `produktion`, `bildsammlung`, `viele_dateien` or nothing.
std::optional<std::string> auffaelligkeit(const Zaehler& z);
util::Json schwellen();

class Bestandsaufnahme {
 public:
  explicit Bestandsaufnahme(std::string quelle);

  const std::string quelle;
  const std::string kennung;  // 12 hexadecimal characters

  // Written by the job's thread; `laeuft` turns false only after all counts are in place.
  std::atomic<bool> laeuft{true};
  std::atomic<std::int64_t> gezaehlt{0};
  std::atomic<bool> stop{false};

  void abbrechen() { stop = true; }
  // The node of a folder below the root, or nothing.
  const Knoten* knoten(const std::string& ordner) const;

  // Fields read while running, under the lock.
  struct Stand {
    bool vollstaendig = false, abgebrochen = false;
    std::string fehler;
    util::Json lage = util::Json::object();
    util::Json bezug = util::Json::object();
    std::vector<std::string> vorgewaehlt;
    double dauer = 0;
    bool hat_wurzel = false;
  };
  Stand stand() const;
  // Changes the fields under the lock (the job's thread only).
  void aendern(const std::function<void(Stand&)>& f);
  double sekunden_seit_beginn() const;

  // Only after `laeuft` is false.
  std::unique_ptr<Knoten> wurzel;
  Durchgang durchgang;

 private:
  mutable std::mutex m_;
  Stand stand_;
  std::chrono::steady_clock::time_point beginn_ = std::chrono::steady_clock::now();
};

using Verbindungsquelle = std::function<std::optional<db::Connection>()>;

// Registers a job (pushing out the oldest of more than six) and runs it on
// its own thread `vorschau-<id>`; returns at once.
std::shared_ptr<Bestandsaufnahme> starten(const std::string& ordner, const config::Settings& settings,
                                          Verbindungsquelle verbindung);
std::shared_ptr<Bestandsaufnahme> auftrag(const std::string& kennung);
// Removes and cancels the job; whether it existed.
bool verwerfen(const std::string& kennung);

// Runs the inventory on the caller's thread and returns the finished job.
std::shared_ptr<Bestandsaufnahme> bestandsaufnahme(const std::string& ordner, const config::Settings& settings,
                                                  db::Connection* conn,
                                                  std::shared_ptr<Bestandsaufnahme> job = nullptr);

// The summary for the pages; a running, cancelled or failed job gives only
// the base keys, never figures that look complete.
util::Json zusammenfassung(const Bestandsaufnahme& job,
                           const std::optional<std::vector<std::string>>& auswahl = std::nullopt);
// The direct subfolders of `ordner`, largest first.
util::Json unterordner(const Bestandsaufnahme& job, const std::string& ordner,
                       const std::optional<std::vector<std::string>>& auswahl_schluessel = std::nullopt,
                       bool nur_wichtige = false);

}  // namespace fendrel::quellumfang
