#pragma once
// The text chunks behind the full-text and vector search: one row per piece
// of a document's text, its FTS5 entry kept in step by the schema's
// triggers, and an optional embedding (float32 little-endian, no header).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fendrel/db/connection.hpp"

namespace fendrel::db {

struct NeuerChunk {
  std::int64_t seq = 0;
  std::string text;
  std::optional<std::string> embedding;  // raw bytes; nothing for a text-only chunk
};

// Deletes the document's chunks and inserts the given ones. No transaction
// of its own: whoever indexes commits.
void replace_chunks(Connection& conn, std::int64_t document_id, const std::vector<NeuerChunk>& chunks);

struct GespeicherterVektor {
  std::int64_t id = 0, document_id = 0;
  std::string embedding;  // raw bytes
};
// Every chunk with an embedding, trashed documents included (the search
// drops those when it fetches the texts).
std::vector<GespeicherterVektor> all_embeddings(Connection& conn);

// The validity key of a vector cache that outlives connections: the main
// database's file (empty for an in-memory one), the highest chunk id with an
// embedding and their number. A new vector raises the id, a deleted one lowers
// the count, the path keeps two databases apart.
struct ChunkCacheKey {
  std::string pfad;
  std::int64_t max_id = 0;
  std::int64_t anzahl = 0;
  bool operator==(const ChunkCacheKey&) const = default;
};
ChunkCacheKey chunks_cache_key(Connection& conn);

// id, document_id, text and the document's file_name of those chunks whose
// document is active; in no particular order.
std::vector<Zeile> get_chunks(Connection& conn, const std::vector<std::int64_t>& chunk_ids);

// (chunk id, FTS5 rank) of the chunks matching the forgiving search words of
// `query`, best first, at most k. Nothing (and no query) for a text without words.
std::vector<std::pair<std::int64_t, double>> fts_search(Connection& conn, const std::string& query, int k = 20);

// Removes every embedding, keeping the texts. Own transaction.
void clear_embeddings(Connection& conn);

// (id, recognised text) of every active document with text, by id.
std::vector<std::pair<std::int64_t, std::string>> documents_with_text(Connection& conn);

}  // namespace fendrel::db
