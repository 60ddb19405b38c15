#pragma once
// The processing run and the road of one document.
//
// The run takes in new files, then works through every waiting document one
// at a time. Each document's road ends in one database transaction; its text
// is committed as soon as it has been read, so a crash loses at most the
// model work of one document. A broken file never ends the run; a stop
// request, a missing or withdrawn consent and an unreachable model do.
//
// Steps owned by other modules (intake, correction hints, receipt features,
// direction, filing, sidecars, search index, ...) are called through the
// process-wide hook table `hooks()`; an empty hook is skipped.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::pipeline {

namespace fs = std::filesystem;

struct ProcessSummary {
  std::int64_t scanned_new = 0;
  std::int64_t skipped_known = 0;
  std::int64_t processed = 0;
  std::int64_t needs_review = 0;
  std::int64_t failed = 0;
  std::int64_t ohne_modell = 0;
  std::int64_t zu_frisch = 0;
  std::vector<std::string> errors;
  std::vector<std::string> notes;

  std::int64_t total_handled() const { return processed + needs_review + failed; }
  // Counters, the first 20 notes and errors, and error_count; zu_frisch is left out.
  util::Json as_dict() const;
  // Adds a note unless it is already there.
  void note_once(const std::string& note);
};

// (event name, payload). What it raises leaves the run at once.
using Progress = std::function<void(const std::string& event, const util::Json& payload)>;
using Nachsehen = std::function<bool()>;

// The outcome of one intake pass as the run needs it.
struct Aufnahme {
  std::vector<std::int64_t> new_ids;
  std::int64_t skipped_known = 0;
  std::int64_t zu_frisch = 0;
  std::vector<std::pair<std::string, std::string>> errors;  // (path, text beginning with the file name)
  std::vector<std::string> notes;
};

// What the prefetch hands to a road: a fresh reading, the failure the reading
// raised, or nothing.
struct Vorgelesen {
  std::optional<models::OcrResult> ergebnis;
  std::exception_ptr fehler;
};

// The direction step's outcome: review reasons; it may change the extraction.
using RichtungHook = std::function<std::vector<std::string>(
    db::Connection&, const config::Settings&, std::int64_t doc_id, models::Extraction&, const std::string& roher_text,
    const std::vector<std::int64_t>& seiten, const models::LlmClassification&)>;

struct Hooks {
  // Intake over source folders with the event sink. Default: the shared
  // intake (`ingest`) with its walker, settle time and exclusions.
  std::function<Aufnahme(db::Connection&, const config::Settings&, const std::vector<fs::path>&, const Progress&)>
      aufnahme;
  // File-kind backfill: (set, with capture date). Default: `dateiart::nachtragen`.
  std::function<std::pair<std::int64_t, std::int64_t>(db::Connection&, const config::Settings&)> arten_nachtragen;
  // Image check of a stored file: "dokument", "motiv", "grafik" or nothing.
  std::function<std::optional<std::string>(const fs::path&)> bildurteil;
  // Receipt features: the decided type and a review reason, or nothing to keep the model's type.
  // Default: `belegmerkmale` (without a learned type per supplier); the
  // installed step adds the type a person taught for the supplier.
  std::function<std::optional<std::pair<std::string, std::optional<std::string>>>(
      db::Connection&, const config::Settings&, const std::string& text, bool ist_bild, const std::string& modell_typ)>
      belegmerkmale;
  // Correction hint from earlier corrections.
  std::function<std::string(db::Connection&, const std::string& text)> korrekturhinweis;
  // Called for every document that reaches the extraction; the step itself
  // decides whether the document needs a direction.
  RichtungHook richtung;
  // Inside the end transaction: stores the direction decision of this road,
  // or deletes an earlier one when the document needs none now.
  std::function<void(db::Connection&, std::int64_t doc_id)> richtung_speichern;
  // The status marker of a text ("pro forma", ...), or nothing. Default: `belegname::marker_im_text`.
  std::function<std::optional<std::string>(const std::string& text)> status_marker;
  // A near duplicate of another document, or nothing. Default: same supplier and invoice number.
  std::function<std::optional<std::int64_t>(db::Connection&, std::int64_t doc_id, const models::Extraction&)>
      duplikat;
  // After the commit.
  std::function<void(db::Connection&, const config::Settings&, std::int64_t doc_id, const std::string& text,
                     ProcessSummary&)>
      auszug_lesen;
  std::function<void(db::Connection&, const config::Settings&, std::int64_t doc_id)> nach_beleg;
  std::function<void(db::Connection&, const config::Settings&, std::int64_t doc_id)> ablegen;
  std::function<void(db::Connection&, const config::Settings&, std::int64_t doc_id)> person_zuordnen;
  std::function<void(db::Connection&, llm::LLMClient&, std::int64_t doc_id, const std::string& text)> schlagworte;
  std::function<void(db::Connection&, const config::Settings&, std::int64_t doc_id)> sidecars;
  // (connection, client or null for text only, doc id, cleaned text).
  std::function<void(db::Connection&, llm::LLMClient*, std::int64_t doc_id, const std::string& text)> suchindex;
  std::function<void(db::Connection&, const config::Settings&)> spiegel_abgleichen;
};
Hooks& hooks();

// The worker count of the prefetch: processing.ocr_workers when above zero,
// else processors less two, between 1 and 8.
int ocr_workers(const config::Settings& settings);

ProcessSummary process(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                       const std::optional<std::vector<fs::path>>& folders = std::nullopt, bool reprocess = false,
                       std::optional<int> limit = std::nullopt, const Progress& progress = {},
                       const std::optional<std::vector<std::int64_t>>& nur_ids = std::nullopt,
                       const Nachsehen& nachsehen = {});

// The road of one document (a work-list row of documents).
void process_one(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                 const db::Zeile& row, ProcessSummary& summary, bool reprocess = false,
                 const Vorgelesen* vorgelesen = nullptr);

// Time spent per road step (seconds), summed over documents, while a
// Schrittzeiten is installed on this thread (benchmarks).
struct Schrittzeiten {
  std::map<std::string, double> sekunden;
};
class SchrittzeitenMessen {
 public:
  explicit SchrittzeitenMessen(Schrittzeiten& ziel);
  ~SchrittzeitenMessen();
  SchrittzeitenMessen(const SchrittzeitenMessen&) = delete;
  SchrittzeitenMessen& operator=(const SchrittzeitenMessen&) = delete;

 private:
  Schrittzeiten* vorher_;
};

// A plain walk that registers every supported file not yet known by its
// checksum, without settle time or exclusions (for callers that hand in
// files they wrote themselves).
Aufnahme einfache_aufnahme(db::Connection& conn, const config::Settings& settings,
                           const std::vector<fs::path>& ordner, const Progress& progress);

}  // namespace fendrel::pipeline
