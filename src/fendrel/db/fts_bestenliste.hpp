#pragma once
// The best k chunks of a full-text query without ranking every match in SQL.
//
// `ORDER BY rank LIMIT k` over `chunks_fts` computes bm25 for every matching
// row, and each computation looks up the row's token count with a statement
// of its own: a word found in most chunks costs a lookup per chunk. Here one
// call of an FTS5 auxiliary function walks the matches of each phrase, takes
// the token counts from a per-connection copy of the count table (a handful
// of matches looks them up by row instead) and keeps the k best with the
// same bm25 arithmetic and the same order (score, then ascending rowid).
// The copy and the matches of recent phrases are kept per connection, so a
// common word asked again, also after this connection wrote elsewhere, is
// ranked without walking the index. When this connection wrote a few rows
// of the index (a document's chunks written anew), only those rows are read
// again; after anything else that may have changed the index (another
// connection committed, many rows written, the index rebuilt or merged, a
// backup restored) everything is. The connection's update hook serves that
// watch.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::db {

// (chunk id, bm25 rank) of the best `k` matches of the FTS5 expression
// `ausdruck` (phrases joined by OR, as the search builds them), best first;
// nothing when the fast way is not available here (inside an open
// transaction, FTS5 refusing the function, an unexpected failure), and the
// caller asks SQLite instead.
std::optional<std::vector<std::pair<std::int64_t, double>>> fts_bestenliste(Connection& conn,
                                                                             const std::string& ausdruck, int k);

}  // namespace fendrel::db
