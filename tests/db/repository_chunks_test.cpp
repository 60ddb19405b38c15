// The chunk rows behind the search index: what each read returns for
// documents in the trash, and the vector cache's validity key.
#include "fendrel/db/repository_chunks.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;

std::vector<std::int64_t> dok_ids(const std::vector<GespeicherterVektor>& v) {
  std::vector<std::int64_t> out;
  for (const auto& x : v) out.push_back(x.document_id);
  return out;
}

TEST_F(RepoTest, ChunkReadsAndTheTrash) {
  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  replace_chunks(conn, a, {{0, "Heizöl Lieferung", std::string("\x00\x00\x80\x3f", 4)}, {1, "Rest", std::nullopt}});
  replace_chunks(conn, b, {{0, "Heizöl Rechnung", std::string("\x00\x00\x00\x40", 4)}});
  conn.commit();
  soft_delete(conn, {a});

  // Full text and vectors still name the trashed document; only fetching the texts drops it.
  auto treffer = fts_search(conn, "heizöl");
  ASSERT_EQ(treffer.size(), 2u);
  EXPECT_EQ(dok_ids(all_embeddings(conn)), (std::vector<std::int64_t>{a, b}));
  std::vector<std::int64_t> chunk_ids = {treffer[0].first, treffer[1].first};
  auto zeilen = get_chunks(conn, chunk_ids);
  ASSERT_EQ(zeilen.size(), 1u);
  EXPECT_EQ(zeilen[0]["document_id"].as_int(), b);
  EXPECT_EQ(zeilen[0]["file_name"].as_text(), "b.pdf");
  EXPECT_EQ(zeilen[0]["text"].as_text(), "Heizöl Rechnung");
  EXPECT_TRUE(get_chunks(conn, {}).empty());

  // Punctuation gives no search expression and no query; k limits the rows.
  EXPECT_TRUE(fts_search(conn, " ?! \"*").empty());
  EXPECT_EQ(fts_search(conn, "Heizöl", 1).size(), 1u);

  // Texts stay when the vectors are cleared; only active documents with text are listed.
  conn.execute("UPDATE documents SET ocr_text = 'x' WHERE id IN (?, ?)", {static_cast<long long>(a),
                                                                         static_cast<long long>(b)});
  conn.commit();
  clear_embeddings(conn);
  EXPECT_TRUE(all_embeddings(conn).empty());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM chunks").as_int(), 3);
  auto mit_text = documents_with_text(conn);
  ASSERT_EQ(mit_text.size(), 1u);
  EXPECT_EQ(mit_text[0].first, b);
}

TEST_F(RepoTest, ChunkCacheKeyFollowsVectors) {
  auto a = beleg("a.pdf");
  auto leer = chunks_cache_key(conn);
  EXPECT_NE(leer.pfad.find("fendrel.sqlite"), std::string::npos) << leer.pfad;
  EXPECT_EQ(leer.max_id, 0);
  EXPECT_EQ(leer.anzahl, 0);

  replace_chunks(conn, a, {{0, "eins", std::string(4, '\1')}, {1, "zwei", std::string(4, '\2')}, {2, "drei", std::nullopt}});
  conn.commit();
  auto k = chunks_cache_key(conn);
  EXPECT_EQ(k.anzahl, 2);
  auto max_mit_vektor = conn.scalar("SELECT MAX(id) FROM chunks WHERE embedding IS NOT NULL").as_int();
  EXPECT_EQ(k.max_id, max_mit_vektor);
  EXPECT_LT(k.max_id, conn.scalar("SELECT MAX(id) FROM chunks").as_int());  // the text-only chunk does not count

  conn.execute("UPDATE chunks SET embedding = NULL WHERE seq = 0");
  conn.commit();
  auto danach = chunks_cache_key(conn);
  EXPECT_EQ(danach.anzahl, 1);
  EXPECT_FALSE(danach == k);
}

}  // namespace
}  // namespace fendrel::db
