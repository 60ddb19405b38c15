#pragma once
// The search index over documents' recognised text: chunks in SQLite with an
// FTS5 index, optional embedding vectors from the model service, and a
// hybrid search that fuses the full-text ranking with the cosine ranking of
// the vectors (reciprocal rank fusion).
//
// Full-text search works without the model service (right after a rebuild
// from sidecars, or while the service is down); vectors are added later by
// re-indexing. Vectors of different dimensions may coexist: a search compares
// only those of the query's dimension.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fendrel/util/fehler.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::llm {
class LLMClient;
}

namespace fendrel::rag {

inline constexpr int RRF_K = 60;
inline constexpr int STANDARD_K = 6;

// The index's own failures (a model answer that does not fit the chunks).
class IndexFehler : public Fehler {
 public:
  Fehlerart fehlerart() const noexcept override { return Fehlerart::nicht_verfuegbar; }
  using Fehler::Fehler;
};

struct RetrievedChunk {
  std::int64_t chunk_id = 0;
  std::int64_t document_id = 0;
  std::string file_name;
  std::string text;
  double score = 0;  // the fused score
};

// A vector as stored: float32 components, little-endian, one after another.
std::string vektor_bytes(const std::vector<double>& vektor);
std::vector<float> vektor_aus_bytes(const std::string& bytes);

// Replaces the document's chunks with text-only ones and returns their
// number; `chunks` already cut spares cutting the text again. Commits.
int index_text_only(db::Connection& conn, std::int64_t document_id, const std::string& text,
                    const std::optional<std::vector<std::string>>& chunks = std::nullopt);

// Cuts the text, embeds all chunks in one call and replaces the document's
// chunks with texts and vectors together; returns their number. Commits.
// When the embedding call fails, the chunks are written without vectors
// first (the document stays findable by its words) and the failure passes
// on. A count of vectors that does not match the chunks raises IndexFehler
// before anything is written.
int embed_document(db::Connection& conn, llm::LLMClient& client, std::int64_t document_id, const std::string& text);

// Up to k chunks of active documents, best first. Without a client, or when
// embedding the query fails (logged), the full-text ranking answers alone.
std::vector<RetrievedChunk> search(db::Connection& conn, llm::LLMClient* client, const std::string& query,
                                   int k = STANDARD_K);

// Embeds every active document with text again, by ascending id; the number
// of chunks written. The first failure ends it.
std::int64_t reindex_all(db::Connection& conn, llm::LLMClient& client);

// The road's `suchindex` step: the list's search text follows, then with a
// client chunks and vectors, without one text only.
void suchindex_schritt(db::Connection& conn, llm::LLMClient* client, std::int64_t doc_id, const std::string& text);

namespace detail {
// The vector ranking alone: up to `anzahl` (chunk id, similarity), best
// first, over the stored vectors of the query's dimension. Exposed for tests
// and benchmarks.
std::vector<std::pair<std::int64_t, double>> vektor_rangfolge(db::Connection& conn, const std::vector<double>& query,
                                                              std::size_t anzahl);
// Fuses rankings (best first each) by reciprocal rank fusion; equal scores
// keep the order of first appearance. (chunk id, score), best first.
std::vector<std::pair<std::int64_t, double>> fusion(const std::vector<std::vector<std::int64_t>>& rangfolgen);
}  // namespace detail

}  // namespace fendrel::rag
