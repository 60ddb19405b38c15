/*
 * Stores documents as chunks, with or without vectors, and answers queries by fusing two rankings.
 * The writing functions cut the text, get vectors from the model if a client is at hand, and hand
 * over the whole chunk list to `ersetzen`. A search takes ids from the full-text index and from
 * the in-memory vector cache, adds up their rank scores in `fusion` and only then loads the chunk
 * rows. The cache is shared by the process and is reloaded when its key no longer matches the
 * database.
 */
#include "fendrel/rag/index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "fendrel/db/repository_chunks.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/rag/chunker.hpp"

namespace fendrel::rag {

namespace {

logging_setup::Logger& log() {
  static logging_setup::Logger l = logging_setup::get_logger("rag.index");
  return l;
}

// Replaces the chunks and commits; on failure rolls back unless a finance
// action owns the connection (it rolls back as a whole).
void ersetzen(db::Connection& conn, std::int64_t document_id, const std::vector<db::NeuerChunk>& neu) {
  try {
    db::replace_chunks(conn, document_id, neu);
    conn.commit();
  } catch (...) {
    if (conn.commit_sperre_ == 0) {
      // A failing rollback is swallowed so that the `throw` below passes on the original error,
      // not this one.
      try {
        conn.rollback();
      } catch (...) {
      }
    }
    throw;
  }
}

// ---- the vector cache ------------------------------------------------------

// All stored vectors of one dimension, each row scaled to length 1 (a zero
// row stays zero), so that a cosine is one dot product.
struct Gruppe {
  std::size_t dim = 0;
  // Row after row without gaps: row r starts at r * dim and belongs to chunk_ids[r], so both
  // vectors must grow together.
  std::vector<float> zeilen;
  std::vector<std::int64_t> chunk_ids;
};

// A snapshot of the stored vectors, grouped by dimension. Once published it is only read, so
// searches can go on using an old one while a newer one replaces it.
struct Vektorbestand {
  db::ChunkCacheKey key;
  std::map<std::size_t, Gruppe> gruppen;
};

// Guards the pointer `cache` alone; the snapshot behind it is const and is read without the lock.
std::mutex cache_mutex;
std::shared_ptr<const Vektorbestand> cache;

// Returns the cached snapshot if its key is current, else loads a new one. Loading runs outside
// the lock, so that other searches are not held up; two threads may then load at the same time,
// and each returns a usable snapshot.
std::shared_ptr<const Vektorbestand> bestand_laden(db::Connection& conn) {
  // Read before the vectors: a change arriving in between is then filed under the older key, and
  // the next call reloads instead of keeping a mixed state as current.
  auto key = db::chunks_cache_key(conn);
  {
    std::lock_guard<std::mutex> lock(cache_mutex);
    if (cache && cache->key == key) return cache;
  }
  auto neu = std::make_shared<Vektorbestand>();
  neu->key = key;
  for (const auto& v : db::all_embeddings(conn)) {
    auto werte = vektor_aus_bytes(v.embedding);
    // Fewer than four stored bytes give no component, so there is nothing to compare.
    if (werte.empty()) continue;
    auto& g = neu->gruppen[werte.size()];
    g.dim = werte.size();
    // The length is summed in double to lose less precision over many components. A row (3, 4) has
    // length 5 and is stored as (0.6, 0.8).
    double laenge = 0;
    for (float x : werte) laenge += static_cast<double>(x) * x;
    laenge = std::sqrt(laenge);
    for (float x : werte) g.zeilen.push_back(laenge > 0 ? static_cast<float>(x / laenge) : 0.0f);
    g.chunk_ids.push_back(v.id);
  }
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache = neu;
  return neu;
}

// Eight lanes of running sums in the compiler's vector type: one product
// per stored vector is the whole cost of a vector search.
typedef float Spur __attribute__((vector_size(32)));

// Dot product of n floats. For n = 19 the vector loop takes two blocks of eight and the last loop
// adds the remaining three products one by one.
float punkt(const float* a, const float* b, std::size_t n) {
  Spur s = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Spur x, y;
    // Copied instead of cast, because a row need not start at a 32-byte boundary: with dim 10, the
    // second row starts 40 bytes after the first.
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    s += x * y;
  }
  float summe = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; i < n; ++i) summe += a[i] * b[i];
  return summe;
}

}  // namespace

// ---- records and bytes -------------------------------------------------------

std::string vektor_bytes(const std::vector<double>& vektor) {
  // Each component is narrowed from double to float and takes four bytes.
  std::string out(vektor.size() * 4, '\0');
  for (std::size_t i = 0; i < vektor.size(); ++i) {
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(vektor[i]));
    // Shifting writes the lowest byte first whatever the machine's own byte order: 1.0 has the
    // bits 0x3F800000 and becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// The reverse of `vektor_bytes`. One to three surplus bytes at the end are dropped by the integer
// division.
std::vector<float> vektor_aus_bytes(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Without the cast to unsigned char, a byte from 0x80 up could be sign-extended and set all
    // the higher bits.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// ---- indexing ---------------------------------------------------------------

int index_text_only(db::Connection& conn, std::int64_t document_id, const std::string& text,
                    const std::optional<std::vector<std::string>>& chunks) {
  auto stuecke = chunks ? *chunks : chunk_text(text);
  std::vector<db::NeuerChunk> neu;
  for (std::size_t i = 0; i < stuecke.size(); ++i) {
    // The position in the list becomes the chunk's number, and the missing vector marks it as text
    // only.
    neu.push_back({static_cast<std::int64_t>(i), stuecke[i], std::nullopt});
  }
  ersetzen(conn, document_id, neu);
  return static_cast<int>(neu.size());
}

int embed_document(db::Connection& conn, llm::LLMClient& client, std::int64_t document_id, const std::string& text) {
  auto stuecke = chunk_text(text);
  // A blank text needs no model call, but its old chunks must still be replaced by the empty list.
  if (stuecke.empty()) return index_text_only(conn, document_id, text, stuecke);
  std::vector<std::vector<double>> vektoren;
  try {
    vektoren = client.embed(stuecke);
  } catch (...) {
    index_text_only(conn, document_id, text, stuecke);
    throw;
  }
  // Vectors and chunks are paired by position alone, so with a differing count a vector could end
  // up at the wrong text.
  if (vektoren.size() != stuecke.size()) {
    throw IndexFehler("Embedding lieferte " + std::to_string(vektoren.size()) + " Vektoren für " +
                      std::to_string(stuecke.size()) + " Abschnitte");
  }
  std::vector<db::NeuerChunk> neu;
  for (std::size_t i = 0; i < stuecke.size(); ++i) {
    neu.push_back({static_cast<std::int64_t>(i), stuecke[i], vektor_bytes(vektoren[i])});
  }
  ersetzen(conn, document_id, neu);
  return static_cast<int>(neu.size());
}

// Each document is written on its own, so those finished before a failure keep their new chunks.
std::int64_t reindex_all(db::Connection& conn, llm::LLMClient& client) {
  std::int64_t n = 0;
  auto dokumente = db::documents_with_text(conn);
  for (const auto& [id, text] : dokumente) n += embed_document(conn, client, id, text);
  log()->info("reindex: {} chunks from {} documents", n, dokumente.size());
  return n;
}

// ---- searching --------------------------------------------------------------

namespace detail {

// Compares the query with every stored row of its dimension. The rows have length 1 but `q` does
// not, so the dot product is still too large by the query's length: for row (0.6, 0.8) and query
// (3, 4) it is 5, and dividing by 5 at the end gives the cosine 1. The common positive factor does
// not change the order, so sorting can come first.
std::vector<std::pair<std::int64_t, double>> vektor_rangfolge(db::Connection& conn, const std::vector<double>& query,
                                                              std::size_t anzahl) {
  std::vector<std::pair<std::int64_t, double>> out;
  if (query.empty() || anzahl == 0) return out;
  // Holding the shared pointer keeps `g` valid even if another thread replaces the cache
  // meanwhile.
  auto bestand = bestand_laden(conn);
  auto it = bestand->gruppen.find(query.size());
  if (it == bestand->gruppen.end()) return out;
  const Gruppe& g = it->second;
  std::vector<float> q(query.begin(), query.end());
  double laenge = 0;
  for (double x : query) laenge += x * x;
  laenge = std::sqrt(laenge);
  // A zero query scores 0 against finite rows; this avoids 0 / 0.
  if (laenge == 0) laenge = 1;
  const std::size_t zeilen = g.chunk_ids.size();
  std::vector<float> aehnlich(zeilen);
  for (std::size_t r = 0; r < zeilen; ++r) {
    float sim = punkt(g.zeilen.data() + r * g.dim, q.data(), g.dim);
    // a broken vector (NaN, infinity) ranks last instead of upsetting the sort
    aehnlich[r] = std::isfinite(sim) ? sim : -std::numeric_limits<float>::infinity();
  }
  // Row numbers are sorted instead of the rows, and only the first n are put in order.
  std::vector<std::size_t> reihe(zeilen);
  std::iota(reihe.begin(), reihe.end(), 0);
  auto n = std::min(anzahl, zeilen);
  std::partial_sort(reihe.begin(), reihe.begin() + static_cast<std::ptrdiff_t>(n), reihe.end(),
                    [&](std::size_t a, std::size_t b) { return aehnlich[a] > aehnlich[b]; });
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(g.chunk_ids[reihe[i]], aehnlich[reihe[i]] / laenge);
  return out;
}

// Only ranks count, so the two searches' scores need no common scale. With RRF_K = 60, first place
// gives 1/61 = 0.0164; a chunk in tenth place of both lists gets 2/70 = 0.0286 and overtakes one
// that leads a single list.
std::vector<std::pair<std::int64_t, double>> fusion(const std::vector<std::vector<std::int64_t>>& rangfolgen) {
  std::vector<std::pair<std::int64_t, double>> out;
  std::unordered_map<std::int64_t, std::size_t> stelle;
  for (const auto& liste : rangfolgen) {
    for (std::size_t rang = 0; rang < liste.size(); ++rang) {
      double beitrag = 1.0 / (RRF_K + static_cast<double>(rang) + 1);
      // `stelle` maps an id to its place in `out`. `emplace` leaves a known id's place untouched,
      // so a second list adds to the same entry. The places hold only until the sort below.
      auto [it, neu] = stelle.emplace(liste[rang], out.size());
      if (neu) out.emplace_back(liste[rang], 0.0);
      out[it->second].second += beitrag;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

}  // namespace detail

std::vector<RetrievedChunk> search(db::Connection& conn, llm::LLMClient* client, const std::string& query, int k) {
  std::vector<RetrievedChunk> out;
  if (k <= 0) return out;
  // Both rankings go deeper than k, for k = 6 to 18 places, so that a chunk in the middle of both
  // can still rise into the result.
  const auto breite = static_cast<std::size_t>(3 * k);
  std::vector<std::int64_t> volltext, vektor;
  for (const auto& [id, rang] : db::fts_search(conn, query, 3 * k)) volltext.push_back(id);
  if (client) {
    try {
      auto e = client->embed({query});
      if (e.size() != 1) throw IndexFehler("Embedding der Frage lieferte " + std::to_string(e.size()) + " Vektoren");
      for (const auto& [id, sim] : detail::vektor_rangfolge(conn, e[0], breite)) vektor.push_back(id);
    } catch (const std::exception& ex) {
      log()->warn("Vektor-Suche nicht verfügbar ({}), nur FTS", ex.what());
      vektor.clear();
    }
  }
  // The full-text ranking comes first, so it wins ties: of two chunks that each lead one list
  // only, the full-text one stands ahead.
  auto fusioniert = detail::fusion({volltext, vektor});
  if (fusioniert.size() > static_cast<std::size_t>(k)) fusioniert.resize(static_cast<std::size_t>(k));
  std::vector<std::int64_t> ids;
  for (const auto& [id, score] : fusioniert) ids.push_back(id);
  std::unordered_map<std::int64_t, db::Zeile> zeilen;
  // Keyed by id, so that the result follows the fused order whatever order the rows arrive in.
  for (auto& z : db::get_chunks(conn, ids)) zeilen.emplace(z["id"].as_int(), z);
  for (const auto& [id, score] : fusioniert) {
    auto it = zeilen.find(id);
    if (it == zeilen.end()) continue;  // its document lies in the trash
    const auto& z = it->second;
    out.push_back({id, z["document_id"].as_int(), z["file_name"].as_text(), z["text"].as_text(), score});
  }
  return out;
}

// A failure of the search text is only logged and indexing goes on, while a failure of the chunks
// or vectors reaches the caller.
void suchindex_schritt(db::Connection& conn, llm::LLMClient* client, std::int64_t doc_id, const std::string& text) {
  // The document list's search text follows each finished document here,
  // so that the next page view has little left to fold.
  try {
    db::suchtext_nachziehen(conn, 200);
  } catch (const std::exception& e) {
    log()->debug("Suchtext nicht nachgezogen id={}: {}", doc_id, e.what());
  }
  if (client) {
    embed_document(conn, *client, doc_id, text);
  } else {
    index_text_only(conn, doc_id, text);
  }
}

}  // namespace fendrel::rag
