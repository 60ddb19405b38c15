#pragma once
// The filing columns of documents, the filing log and the stable issuer
// slugs: the database side of filing. Operations marked "own transaction"
// commit whatever transaction is open on the connection.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::ablage {

// ---- location ----------------------------------------------------------------

// Hands documents back to the scheme; the number changed. Own transaction.
int unpin_folder(db::Connection& conn, const std::vector<std::int64_t>& ids);

// The database side of one placement, written in one transaction: either
// a new stored path (a relative one clears ablage_ordner: the place itself
// then says the folder; an absolute one, database-only, leaves it) or a
// new logical folder, the pin flag,
// optionally the new file name and filed_at, and the filing-log row. A
// failure leaves every column and the log as they were. Own transaction.
struct Buchung {
  std::optional<std::string> stored_path;
  bool ordner_setzen = false;  // database-only: write ablage_ordner
  std::optional<std::string> ablage_ordner;
  bool pinned = false;
  std::optional<std::string> file_name;
  bool filed = false;
  std::string aktion, von, nach, grund;
};
void buchen(db::Connection& conn, std::int64_t document_id, const Buchung& b);

// ---- filing log -----------------------------------------------------------------

struct LogEintrag {
  std::int64_t id = 0;
  std::int64_t document_id = 0;
  std::string at, aktion, von, nach, grund;
};

// Newest first, of one document or of all.
std::vector<LogEintrag> filing_history(db::Connection& conn, std::optional<std::int64_t> document_id = std::nullopt,
                                       int limit = 200);

// ---- issuer slugs -------------------------------------------------------------------

struct SlugEintrag {
  std::string schluessel, slug, gesetzt;
  bool von_hand = false;
};

// The comparison form of an issuer name: lower case, only a-z and 0-9 kept.
std::string slug_schluessel(const std::string& name);
std::optional<std::string> slug_lookup(db::Connection& conn, const std::string& name);
// Stores the slug unless key or slug is empty; a hand-set entry is only
// replaced by another hand-set one. Joins an open transaction.
void slug_merken(db::Connection& conn, const std::string& name, const std::string& slug, bool von_hand = false);
// Deletes every slug not set by hand; their number. Own transaction.
int slugs_neu_ableiten(db::Connection& conn);
// Hand-set first, then by slug regardless of case.
std::vector<SlugEintrag> slug_liste(db::Connection& conn);

}  // namespace fendrel::ablage
