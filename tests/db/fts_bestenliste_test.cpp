// The quick best-k of the full-text search against SQLite's own
// `ORDER BY rank LIMIT k`: the same chunks, the same ranks to the bit and the
// same order of equal ranks, also after the index changed under it.
#include "fendrel/db/fts_bestenliste.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "db/repo_fixture.hpp"
#include "fendrel/db/repository_chunks.hpp"

namespace fendrel::db {
namespace {

using Rangliste = std::vector<std::pair<std::int64_t, double>>;

Rangliste von_sqlite(Connection& conn, const std::string& ausdruck, int k) {
  Rangliste out;
  for (const auto& r : conn.query("SELECT rowid, rank FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY rank LIMIT ?",
                                  {ausdruck, k})) {
    out.emplace_back(r[0].as_int(), r[1].as_double());
  }
  return out;
}

// Chunks of 2 to 30 words from a small vocabulary: many rows share a word
// count and a length, so equal ranks are common. A few chunks hold a rare
// word as well: for a handful of matches the counts are looked up by row.
class BestenlisteTest : public testing::RepoTest {
 protected:
  BestenlisteTest() {
    std::mt19937 zufall(5);
    for (int d = 0; d < 40; ++d) {
      auto id = beleg("b" + std::to_string(d) + ".pdf");
      std::vector<NeuerChunk> chunks;
      for (int s = 0; s < 6; ++s) chunks.push_back({s, text(zufall, 2 + zufall() % 29), std::nullopt});
      if (d % 10 == 3) chunks[1].text += "zählerstand zählerstand";
      replace_chunks(conn, id, chunks);
      conn.commit();
      dokumente.push_back(id);
    }
  }

  static std::string text(std::mt19937& zufall, std::size_t woerter) {
    static const char* const WORTE[] = {"miete", "strom", "wasser", "wasserzähler", "abschlag", "abrechnung",
                                        "januar", "die", "der", "und"};
    std::string out;
    for (std::size_t i = 0; i < woerter; ++i) out += std::string(WORTE[zufall() % std::size(WORTE)]) + " ";
    return out;
  }

  void gleich_wie_sqlite() {
    const char* const AUSDRUECKE[] = {"\"zählerstand\"",
                                      "\"zählerstand\" OR \"abrechnung\"",
                                      "\"miete\"",
                                      "\"strom\" OR \"miete\"",
                                      "\"wasser\" OR \"wasser\"*",
                                      "\"ab\"*",
                                      "\"die\" OR \"der\" OR \"und\" OR \"januar\"",
                                      "\"miete\" OR \"miete\"",
                                      "\"fehlt\""};
    for (const char* ausdruck : AUSDRUECKE) {
      for (int k : {1, 7, 40, 100000}) {
        SCOPED_TRACE(std::string(ausdruck) + " k=" + std::to_string(k));
        auto schnell = fts_bestenliste(conn, ausdruck, k);
        ASSERT_TRUE(schnell.has_value());
        EXPECT_EQ(*schnell, von_sqlite(conn, ausdruck, k));
      }
    }
  }

  std::vector<std::int64_t> dokumente;
};

TEST_F(BestenlisteTest, SameRanksAndOrderAsSqlite) {
  ASSERT_GT(von_sqlite(conn, "\"miete\"", 100000).size(), 100u);
  gleich_wie_sqlite();
}

TEST_F(BestenlisteTest, FollowsChangesOfThisAndOtherConnections) {
  gleich_wie_sqlite();
  // The newest chunk replaced: its rowid comes back with another length.
  const auto letzte = conn.scalar("SELECT MAX(id) FROM chunks").as_int();
  conn.execute("DELETE FROM chunks WHERE id = ?", {letzte});
  conn.execute("INSERT INTO chunks (id, document_id, seq, text) VALUES (?, ?, 9, 'miete strom wasser januar')",
               {letzte, dokumente[1]});
  conn.commit();
  gleich_wie_sqlite();
  replace_chunks(conn, dokumente[0], {{0, "miete miete", std::nullopt}});
  conn.commit();
  gleich_wie_sqlite();

  auto andere = connect(dir / "fendrel.sqlite");
  replace_chunks(andere, dokumente[2], {{0, "strom", std::nullopt}, {1, "die miete die", std::nullopt}});
  andere.commit();
  gleich_wie_sqlite();

  // A chunk with "miete" rewritten under its rowid with as many words, none
  // of them "miete": every token count stays, only the matches move.
  for (Connection* c : {&conn, &andere}) {
    auto z = c->query("SELECT id, document_id, seq, text FROM chunks WHERE id = (SELECT MIN(rowid) FROM chunks_fts "
                      "WHERE chunks_fts MATCH 'miete')");
    ASSERT_EQ(z.size(), 1u);
    std::istringstream woerter(z[0]["text"].as_text());
    std::string neu, wort;
    while (woerter >> wort) neu += "strom ";
    c->execute("DELETE FROM chunks WHERE id = ?", {z[0]["id"].as_int()});
    c->execute("INSERT INTO chunks (id, document_id, seq, text) VALUES (?, ?, ?, ?)",
               {z[0]["id"].as_int(), z[0]["document_id"].as_int(), z[0]["seq"].as_int(), neu});
    c->commit();
    gleich_wie_sqlite();
  }

  // Inside an open transaction the caller asks SQLite; the search answers the same.
  replace_chunks(conn, dokumente[3], {{0, "miete", std::nullopt}});
  EXPECT_FALSE(fts_bestenliste(conn, "\"miete\"", 5).has_value());
  EXPECT_EQ(fts_search(conn, "miete", 5), von_sqlite(conn, "\"miete\"", 5));
  conn.rollback();
  gleich_wie_sqlite();
}

}  // namespace
}  // namespace fendrel::db
