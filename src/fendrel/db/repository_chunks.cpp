#include "fendrel/db/repository_chunks.hpp"

#include <sqlite3.h>

#include "fendrel/db/fts_bestenliste.hpp"
#include "fendrel/db/repository_intern.hpp"
#include "fendrel/core/suche.hpp"
#include "fendrel/util/json.hpp"

namespace fendrel::db {

using intern::W;

void replace_chunks(Connection& conn, std::int64_t document_id, const std::vector<NeuerChunk>& chunks) {
  conn.execute("DELETE FROM chunks WHERE document_id = ?", {W(document_id)});
  if (chunks.empty()) return;
  auto ins = conn.prepare("INSERT INTO chunks (document_id, seq, text, embedding) VALUES (?, ?, ?, ?)");
  for (const auto& c : chunks) {
    ins.reset();
    ins.bind_all({W(document_id), W(c.seq), c.text, c.embedding ? Wert::blob(*c.embedding) : Wert()});
    while (ins.step()) {
    }
  }
}

std::vector<GespeicherterVektor> all_embeddings(Connection& conn) {
  std::vector<GespeicherterVektor> out;
  auto st = conn.prepare("SELECT id, document_id, embedding FROM chunks WHERE embedding IS NOT NULL");
  while (st.step()) {
    GespeicherterVektor v;
    v.id = st.get_int(0);
    v.document_id = st.get_int(1);
    const void* p = sqlite3_column_blob(st.handle(), 2);
    int n = sqlite3_column_bytes(st.handle(), 2);
    if (p && n > 0) v.embedding.assign(static_cast<const char*>(p), static_cast<std::size_t>(n));
    out.push_back(std::move(v));
  }
  return out;
}

ChunkCacheKey chunks_cache_key(Connection& conn) {
  ChunkCacheKey key;
  const char* pfad = sqlite3_db_filename(conn.handle(), "main");
  key.pfad = pfad ? pfad : "";
  // The partial index holds exactly the chunks with a vector; read through
  // it, neither aggregate touches the rows (a statistics-led plan would scan
  // the whole table with its texts and vectors).
  bool index = !conn.scalar("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_chunks_vektor'").is_null();
  std::string von = index ? "chunks INDEXED BY idx_chunks_vektor" : "chunks";
  key.max_id = conn.scalar("SELECT COALESCE(MAX(id), 0) FROM " + von + " WHERE embedding IS NOT NULL").as_int();
  key.anzahl = conn.scalar("SELECT COUNT(*) FROM " + von + " WHERE embedding IS NOT NULL").as_int();
  return key;
}

std::vector<Zeile> get_chunks(Connection& conn, const std::vector<std::int64_t>& chunk_ids) {
  if (chunk_ids.empty()) return {};
  util::Json liste = util::Json::array();
  for (auto id : chunk_ids) liste.push_back(id);
  return conn.query(
      "SELECT c.id, c.document_id, c.text, d.file_name FROM chunks c JOIN dok_aktiv d ON d.id = c.document_id "
      "WHERE c.id IN (SELECT value FROM json_each(?))",
      {liste.dump()});
}

std::vector<std::pair<std::int64_t, double>> fts_search(Connection& conn, const std::string& query, int k) {
  std::vector<std::pair<std::int64_t, double>> out;
  if (k <= 0) return out;
  // A head prefix of a long word can match thousands of index terms, and
  // ranking all their rows costs hundreds of milliseconds; the exact words
  // alone answer in about a millisecond. Heads are asked for only when the
  // exact words leave places free.
  auto suchen = [&](const std::string& ausdruck) {
    if (auto beste = fts_bestenliste(conn, ausdruck, k)) {
      out = std::move(*beste);
      return;
    }
    out.clear();
    for (const auto& r : conn.query(
             "SELECT rowid, rank FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY rank LIMIT ?", {ausdruck, k})) {
      out.emplace_back(r[0].as_int(), r[1].as_double());
    }
  };
  auto genau = suche::fts_ausdruck(query, false);
  if (genau.empty()) return out;
  suchen(genau);
  if (static_cast<int>(out.size()) >= k) return out;
  auto mit_koepfen = suche::fts_ausdruck(query);
  if (mit_koepfen != genau) suchen(mit_koepfen);
  return out;
}

void clear_embeddings(Connection& conn) {
  intern::eigene_transaktion(conn, [&] { conn.execute("UPDATE chunks SET embedding = NULL WHERE embedding IS NOT NULL"); });
}

std::vector<std::pair<std::int64_t, std::string>> documents_with_text(Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  for (const auto& r :
       conn.query("SELECT id, ocr_text FROM dok_aktiv WHERE ocr_text IS NOT NULL AND ocr_text <> '' ORDER BY id")) {
    out.emplace_back(r[0].as_int(), r[1].as_text());
  }
  return out;
}

}  // namespace fendrel::db
