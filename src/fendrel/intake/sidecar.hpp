#pragma once
// Sidecar files: beside every stored document a readable Markdown file with
// the recognised fields and a text file with the recognised text, so that the
// data folder can be read without the program and the database can be
// rebuilt from it (see reimport.hpp).
//
// The database stays the truth. The files are derived from it
// deterministically (no time stamp: the same state gives the same bytes),
// written after the commit, never inside a transaction, and a failure to
// write them never undoes processing.
//
// Place: filing::sidecar_pfade.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/util/json.hpp"


namespace fendrel::sidecar {

namespace fs = std::filesystem;

class SidecarFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::intern; }
  using Fehler::Fehler;
};

// The 16 fields of the Markdown table and the front matter, in order.
const std::vector<std::pair<std::string, std::string>>& FIELD_LABELS();

// One header-field correction as the file lists it.
struct Korrektur {
  std::string field_name;
  std::optional<std::string> corrected_value, previous_value;
  bool operator==(const Korrektur&) const = default;
};

// One tag of the document; source "manuell" or "llm".
struct Schlagwort {
  std::string name;
  std::string source = "manuell";
};

// The deadlines of a document: the manual ones ("YYYY-MM-DD", followed by a
// blank and the note when there is one), the warranty's end a person set
// and the one derived from the document date.
struct Fristen {
  std::vector<std::string> hand;
  std::optional<std::string> garantie;
  std::optional<std::string> garantie_automatisch;
};

// The Markdown text of a document.
std::string build_markdown(const models::DocumentRecord& doc, const std::optional<models::ExtractionRecord>& extraction,
                           const std::vector<Korrektur>& corrections, const std::vector<Schlagwort>& tags,
                           const Fristen& fristen = {});

// Writes both files (the text file only when the document has text; a
// missing text leaves an existing one alone) and returns the paths written.
// An unknown id writes nothing. Raises on failure.
std::vector<fs::path> write_sidecar(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// The same after a commit: every failure is logged and swallowed.
void update_sidecar(db::Connection& conn, const config::Settings& settings, std::int64_t document_id);
// Filing and sidecars of one document, one caller at a time: parallel
// changes would otherwise move the file away under a sidecar being written,
// or write an older state after a newer one. Each step reads the document as
// the database holds it once the lock is taken.
std::unique_lock<std::recursive_mutex> beleg_sperre(std::int64_t document_id);

// After a person's change of documents (a page, a list action, the chat, the
// command line), once it is committed: the sidecars of those still active
// are rewritten, so that a rebuild from them gets the change back.
void update_sidecars(db::Connection& conn, const config::Settings& settings, const std::vector<std::int64_t>& ids);
// Rewrites the sidecars of the documents the schema queued for it (table
// beiblatt_erneuern), each taken off the queue once written, so that a stop
// at any point leaves the rest for the next call. `nach_jedem` runs after
// each document written (tests stop there). The number written; nothing
// when the queue is empty or missing.
std::optional<int> ausstehende_schreiben(db::Connection& conn, const config::Settings& settings,
                                         const std::function<void(std::int64_t)>& nach_jedem = {});
// Whether that queue holds a document.
bool ausstehend(db::Connection& conn);

// Deletes both files when present; a failure is logged.
void remove_sidecars(const config::Settings& settings, std::string_view stored_path);

// The front matter as a JSON object (TOML strings, integers, floats, flags
// and arrays of them), or an empty object when there is none or it does not
// parse.
util::Json parse_frontmatter(std::string_view markdown);
// The header-field corrections listed under "## Manuelle Korrekturen";
// fields that cannot be corrected are skipped.
std::vector<Korrektur> parse_corrections(std::string_view markdown);


}  // namespace fendrel::sidecar
