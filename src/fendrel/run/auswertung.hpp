#pragma once
// The two actions that have the whole stock evaluated again:
//   "neu-auswerten"  classify and extract every document with text again,
//                    keeping the recognised text;
//   "von-grund-auf"  set every document back to waiting, so that it is read
//                    again from its original.
// Preparing either takes the process-wide run lock before anything changes
// and returns with it held, so no ordinary run slips in between; the run
// that follows releases it. A re-evaluation remembers the ids it still has
// to do in neu_auswerten.json, so that an interrupted one is resumed by the
// next run instead of silently becoming an ordinary run. Neither action
// touches a file of the store.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::auswertung {

namespace fs = std::filesystem;

inline constexpr std::string_view NEU_AUSWERTEN = "neu-auswerten";
inline constexpr std::string_view VON_GRUND_AUF = "von-grund-auf";
inline constexpr std::string_view STUFEN[] = {NEU_AUSWERTEN, VON_GRUND_AUF};
// A Merker saves the rest after this many documents.
inline constexpr int ALLE = 10;
inline constexpr std::string_view MARKER_DATEI = "neu_auswerten.json";

// The action does not begin; the text says why and what to do. Nothing has
// been changed and the run lock is not held.
class Abgelehnt : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::abgelehnt; }
  using Fehler::Fehler;
};

fs::path marker_pfad(const config::Settings& settings);

// The ids an open re-evaluation still has to do, or nothing (no file, an
// unreadable file, anything but {"ids": [...]}). Non-integer entries are dropped.
std::optional<std::vector<std::int64_t>> offen(const config::Settings& settings);

// Writes the remaining ids atomically; an empty list deletes the file.
void marker_schreiben(const config::Settings& settings, const std::vector<std::int64_t>& ids);

// Follows one run through an open re-evaluation.
class Merker {
 public:
  Merker(config::Settings settings, std::vector<std::int64_t> ids);
  // Marks a document as done (ids outside the list do no harm); saves after every ALLE-th.
  void erledigt(std::optional<std::int64_t> doc_id);
  // Writes the remaining ids.
  void sichern();
  // Saves, then drops ids whose documents are no longer active and saves again.
  void abschliessen(db::Connection& conn);
  std::vector<std::int64_t> rest() const;
  const std::set<std::int64_t>& fertig() const { return fertig_; }

 private:
  config::Settings settings_;
  std::vector<std::int64_t> ids_;
  std::set<std::int64_t> fertig_;
  int seit_sicherung_ = 0;
};

// What the two actions would touch, changing nothing: belege, neu_auswerten,
// quellordner, originale_fehlen, laeuft, pausiert, offen.
util::Json vorschau(db::Connection& conn, const config::Settings& settings);

// Checks, takes the run lock and resets. Returns with the lock held:
// gestartet, zurueckgesetzt, belege, quellordner, originale_fehlen,
// pause_aufgehoben. Raises Abgelehnt with nothing changed and the lock free.
util::Json vorbereiten(const config::Settings& settings, std::string_view stufe);

// Releases the run lock for a caller whose start of the run failed after vorbereiten.
void freigeben();

// The run's trigger when it resumes an open re-evaluation.
std::string ausloeser_fortgesetzt(std::string_view ausloeser);

}  // namespace fendrel::auswertung
