#pragma once
// Rebuilding the database from the document store and its sidecar files,
// for when the database is lost and no backup exists.
//
// Two rules keep the rebuild safe. Nothing is guessed: a document without a
// usable sidecar comes back PENDING (with its text when the text sidecar is
// there) and is processed again. Nothing is overwritten: a content whose
// SHA-256 is already registered is skipped, so a rebuild can be repeated,
// resumed after a stop, and can merge two data folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::reimport {

namespace fs = std::filesystem;

class ReimportFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::ungueltig; }
  using Fehler::Fehler;
};

struct ReimportSummary {
  std::int64_t scanned = 0;
  std::int64_t imported = 0;
  std::int64_t with_extraction = 0;
  std::int64_t pending = 0;
  std::int64_t skipped_known = 0;
  std::int64_t corrections = 0;
  std::int64_t tags = 0;
  std::int64_t reminders = 0;
  std::int64_t chunks = 0;
  std::vector<std::string> errors;

  // The nine counts, without the errors.
  util::Json as_dict() const;
};

// Walks the store folder (default: the settings' store) in sorted path order
// and takes every supported file back; one file's failure is recorded in
// `errors` and the next follows. The text of each file goes into the search
// index at once (`schritte.suchindex` replaces that step).
ReimportSummary reimport(db::Connection& conn, const config::Settings& settings,
                         const std::optional<fs::path>& store_folder = std::nullopt,
                         const pipeline::Schritte& schritte = {});

// Takes one stored file back (also used for files received from another
// device). Counts into `summary`; raises on failure.
void reimport_one(db::Connection& conn, const config::Settings& settings, const fs::path& file,
                  const fs::path& store_root, ReimportSummary& summary, const pipeline::Schritte& schritte = {});

// The extraction a front matter describes, or nothing: without `typ`, with a
// type that is not one of the seven fixed ones, or when the record rules
// reject it. Unreadable dates and amounts are left out.
std::optional<models::Extraction> extraction_from_frontmatter(const util::Json& frontmatter);

}  // namespace fendrel::reimport
