#pragma once
// The processing run and the road of one document.
//
// The run takes in new files, then works through every waiting document one
// at a time. Each document's road ends in one database transaction; its text
// is committed as soon as it has been read, so a crash loses at most the
// model work of one document. A broken file never ends the run; a stop
// request, a missing or withdrawn consent and an unreachable model do.
//
// The road calls the steps of the modules that own them (intake, correction
// hints, receipt features, direction, filing, sidecars, search index, ...)
// directly; a run takes `Schritte` to replace some of them.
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

// Replacements for steps of the road, passed to a run by tests that need a
// step to wait, count or stay quiet. An empty member is the real step; the
// road calls every other step of its modules directly.
struct Schritte {
  // Intake over source folders with the event sink. Real: the shared intake
  // (`ingest`) with its walker, settle time and exclusions.
  std::function<Aufnahme(db::Connection&, const config::Settings&, const std::vector<fs::path>&, const Progress&)>
      aufnahme;
  // File-kind backfill: (set, with capture date). Real: `dateiart::nachtragen`.
  std::function<std::pair<std::int64_t, std::int64_t>(db::Connection&, const config::Settings&)> arten_nachtragen;
  // The direction of an invoice: its review reasons; it may change the
  // extraction. Real: `richtung_ablauf::im_lauf`, whose decision the end
  // transaction stores; a replacement leaves none to store.
  std::function<std::vector<std::string>(db::Connection&, const config::Settings&, std::int64_t doc_id,
                                          models::Extraction&, const std::string& roher_text,
                                          const std::vector<std::int64_t>& seiten, const models::LlmClassification&)>
      richtung;
  // Tag suggestion by the model. Real: `schlagworte::vorschlagen`.
  std::function<void(db::Connection&, llm::LLMClient&, std::int64_t doc_id, const std::string& text)> schlagworte;
  // (connection, client or null for text only, doc id, cleaned text). Real: `rag::suchindex_schritt`.
  std::function<void(db::Connection&, llm::LLMClient*, std::int64_t doc_id, const std::string& text)> suchindex;
};

// The worker count of the prefetch: processing.ocr_workers when above zero,
// else processors less two, between 1 and 8.
int ocr_workers(const config::Settings& settings);

ProcessSummary process(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                       const std::optional<std::vector<fs::path>>& folders = std::nullopt, bool reprocess = false,
                       std::optional<int> limit = std::nullopt, const Progress& progress = {},
                       const std::optional<std::vector<std::int64_t>>& nur_ids = std::nullopt,
                       const Nachsehen& nachsehen = {}, const Schritte& schritte = {});

// The road of one document (a work-list row of documents).
void process_one(db::Connection& conn, const config::Settings& settings, llm::LLMClient& client,
                 const db::Zeile& row, ProcessSummary& summary, bool reprocess = false,
                 const Vorgelesen* vorgelesen = nullptr, const Schritte& schritte = {});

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
