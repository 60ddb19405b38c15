// The quick best-k of the full-text search against SQLite's own
// `ORDER BY rank LIMIT k`: the same chunks, the same ranks to the bit and the
// same order of equal ranks, also after the index changed under it.
#include "fendrel/db/fts_bestenliste.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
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

// What a query keeps survives a write only while the index is what it was,
// or is brought up to it row by row after this connection's own writes:
// each write below comes between two rounds of queries, from this
// connection and from another one, and the second round must answer what
// SQLite answers over the index as it is now. Every case runs for this
// connection first, so the other connection's run commits on top of what
// this one brought up to date.
TEST_F(BestenlisteTest, KeptMatchesAnswerAfterEveryKindOfWrite) {
  // The first chunk holding "miete", rewritten in place or at a new rowid
  // with as many words and no "miete" among them.
  auto miete_chunk = [](Connection& c) {
    auto z = c.query("SELECT id, document_id, seq, text FROM chunks WHERE id = (SELECT MIN(rowid) FROM chunks_fts "
                     "WHERE chunks_fts MATCH 'miete')");
    EXPECT_EQ(z.size(), 1u);
    return z.at(0);
  };
  auto ohne_miete = [](const std::string& text) {
    std::istringstream woerter(text);
    std::string neu, wort;
    while (woerter >> wort) neu += "strom ";
    return neu;
  };
  auto neuer_beleg = [n = 0](Connection& c) mutable {
    const std::string name = "neu" + std::to_string(n++) + ".pdf";
    auto id = register_document(c, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                "2024-01-01T00:00:00");
    return id;
  };
  // A copy of the database whose first chunk with "miete" lost the word
  // under its rowid (rows and tokens stay), and the copy restored.
  int kopien = 0;
  auto kopie_ohne_miete = [&](Connection& c) {
    const auto kopie_pfad = dir / ("kopie" + std::to_string(++kopien) + ".sqlite");
    c.execute("VACUUM INTO ?", {kopie_pfad.string()});
    auto kopie = connect(kopie_pfad);
    auto z = miete_chunk(kopie);
    kopie.execute("DELETE FROM chunks WHERE id = ?", {z["id"].as_int()});
    kopie.execute("INSERT INTO chunks (id, document_id, seq, text) VALUES (?, ?, ?, ?)",
                  {z["id"].as_int(), z["document_id"].as_int(), z["seq"].as_int(), ohne_miete(z["text"].as_text())});
    kopie.commit();
  };
  auto kopie_einspielen = [&](Connection& c) {
    auto quelle = connect(dir / ("kopie" + std::to_string(kopien) + ".sqlite"));
    sqlite3_backup* b = sqlite3_backup_init(c.handle(), "main", quelle.handle(), "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
  };
  // Six new chunks from the fixture's words; `am_ende` registers a document
  // with the newest chunks, as the document read last has them.
  std::mt19937 zufall(17);
  auto sechs_chunks = [&] {
    std::vector<NeuerChunk> chunks;
    for (int s = 0; s < 6; ++s) chunks.push_back({s, text(zufall, 2 + zufall() % 29), std::nullopt});
    return chunks;
  };
  auto neu_schreiben = [&](Connection& c, std::size_t von, std::size_t bis) {
    for (std::size_t d = von; d < bis; ++d) replace_chunks(c, dokumente[d], sechs_chunks());
  };
  std::int64_t zuletzt = 0;
  auto am_ende = [&](Connection& c) {
    zuletzt = neuer_beleg(c);
    replace_chunks(c, zuletzt, sechs_chunks());
    c.commit();
  };
  struct Fall {
    const char* name;
    std::function<void(Connection&)> vorher;  // before the first round, if anything
    std::function<void(Connection&)> schreiben;
  };
  const std::vector<Fall> FAELLE = {
      {"a document's field, no chunk", nullptr,
       [&](Connection& c) { c.execute("UPDATE documents SET file_mtime = file_mtime WHERE id = ?", {dokumente[5]}); }},
      {"chunks added after the last one", nullptr,
       [&](Connection& c) {
         replace_chunks(c, neuer_beleg(c), {{0, "miete miete strom", std::nullopt}, {1, "die miete", std::nullopt}});
       }},
      {"a chunk removed and one as long added: rows and tokens stay", nullptr,
       [&](Connection& c) {
         auto z = miete_chunk(c);
         c.execute("DELETE FROM chunks WHERE id = ?", {z["id"].as_int()});
         c.execute("INSERT INTO chunks (document_id, seq, text) VALUES (?, ?, ?)",
                   {z["document_id"].as_int(), z["seq"].as_int(), ohne_miete(z["text"].as_text())});
       }},
      {"a chunk without words: only the row count moves", nullptr,
       [&](Connection& c) { replace_chunks(c, neuer_beleg(c), {{0, " . , ", std::nullopt}}); }},
      {"a chunk added and removed in one transaction", nullptr,
       [&](Connection& c) {
         const auto id = neuer_beleg(c);
         replace_chunks(c, id, {{0, "miete miete miete", std::nullopt}});
         replace_chunks(c, id, {});
       }},
      {"the newest document's chunks written anew", am_ende,
       [&](Connection& c) { replace_chunks(c, zuletzt, sechs_chunks()); }},
      {"a document's chunks written anew amid the others", nullptr, [&](Connection& c) { neu_schreiben(c, 6, 7); }},
      {"the newest document's chunks deleted", am_ende, [&](Connection& c) { replace_chunks(c, zuletzt, {}); }},
      {"a chunk rewritten under its rowid", nullptr,
       [&](Connection& c) {
         auto z = miete_chunk(c);
         c.execute("DELETE FROM chunks WHERE id = ?", {z["id"].as_int()});
         c.execute("INSERT INTO chunks (id, document_id, seq, text) VALUES (?, ?, ?, 'miete')",
                   {z["id"].as_int(), z["document_id"].as_int(), z["seq"].as_int()});
       }},
      // The rows between them are read with them and must stay as they are.
      {"two chunks of the newest document rewritten under their rowids, one between them kept", am_ende,
       [&](Connection& c) {
         for (int seq : {1, 3}) {
           const auto id = c.scalar("SELECT id FROM chunks WHERE document_id = ? AND seq = ?", {zuletzt, seq}).as_int();
           c.execute("DELETE FROM chunks WHERE id = ?", {id});
           c.execute("INSERT INTO chunks (id, document_id, seq, text) VALUES (?, ?, ?, 'strom die miete')",
                     {id, zuletzt, seq});
         }
       }},
      {"a document deleted with its chunks", am_ende,
       [&](Connection& c) { c.execute("DELETE FROM documents WHERE id = ?", {zuletzt}); }},
      {"chunks written and committed, more written and rolled back", am_ende,
       [&](Connection& c) {
         replace_chunks(c, zuletzt, sechs_chunks());
         c.commit();
         replace_chunks(c, zuletzt, sechs_chunks());
         replace_chunks(c, neuer_beleg(c), sechs_chunks());
         c.rollback();
       }},
      {"chunks written, more rolled back to a savepoint", am_ende,
       [&](Connection& c) {
         replace_chunks(c, zuletzt, sechs_chunks());
         Savepoint teil(c, "teil");
         replace_chunks(c, zuletzt, sechs_chunks());
         replace_chunks(c, neuer_beleg(c), sechs_chunks());
         teil.rollback();
       }},
      // The rowids given back by the rollback are taken again by other texts.
      {"chunks rolled back, their rowids written again", nullptr,
       [&](Connection& c) {
         const auto id = neuer_beleg(c);
         c.commit();
         replace_chunks(c, id, {{0, "miete miete miete", std::nullopt}, {1, "zählerstand", std::nullopt}});
         c.rollback();
         replace_chunks(c, id, {{0, "strom", std::nullopt}, {1, "die miete und", std::nullopt}});
       }},
      {"chunks written here and by another connection before the next query", am_ende,
       [&](Connection& c) {
         replace_chunks(c, zuletzt, sechs_chunks());
         c.commit();
         auto dritte = connect(dir / "fendrel.sqlite");
         replace_chunks(dritte, dokumente[13], {{0, "miete wasser", std::nullopt}});
         dritte.commit();
       }},
      // Rows noted while a phrase is not asked for are taken in when it is;
      // beyond what is kept of them, the phrases still needing them go.
      {"chunks written in rounds, one phrase asked between them", am_ende,
       [&](Connection& c) {
         replace_chunks(c, zuletzt, {{0, "miete strom", std::nullopt}});
         c.commit();
         EXPECT_TRUE(fts_bestenliste(conn, "\"strom\"", 3).has_value());
         replace_chunks(c, neuer_beleg(c), {{0, "die miete miete", std::nullopt}});
       }},
      {"many rounds of chunks written, one phrase asked between them", nullptr,
       [&](Connection& c) {
         for (int runde = 0; runde < 18; ++runde) {
           neu_schreiben(c, 0, 20);
           c.commit();
           EXPECT_TRUE(fts_bestenliste(conn, "\"strom\"", 3).has_value());
         }
       }},
      {"more chunks written at once than are read one by one", nullptr,
       [&](Connection& c) { neu_schreiben(c, 5, 30); }},
      {"a chunk written, then a backup restored", kopie_ohne_miete,
       [&](Connection& c) {
         replace_chunks(c, neuer_beleg(c), {{0, "strom wasser", std::nullopt}});
         c.commit();
         kopie_einspielen(c);
       }},
      {"index merged into one segment", nullptr,
       [](Connection& c) { c.execute("INSERT INTO chunks_fts(chunks_fts) VALUES ('optimize')"); }},
      // Emptied by a command that names none of its rows: the rows held no
      // longer add up to the index's totals.
      {"index emptied, one chunk indexed again", nullptr,
       [&](Connection& c) {
         c.execute("INSERT INTO chunks_fts(chunks_fts) VALUES ('delete-all')");
         replace_chunks(c, neuer_beleg(c), {{0, "miete strom", std::nullopt}});
       }},
      // Both indexes built whole: only the one text that changed behind the
      // index tells them apart.
      {"index rebuilt after its text changed behind it",
       [](Connection& c) {
         c.execute("INSERT INTO chunks_fts(chunks_fts) VALUES ('rebuild')");
         c.commit();
       },
       [&](Connection& c) {
         auto z = miete_chunk(c);
         c.execute("UPDATE chunks SET text = ? WHERE id = ?", {ohne_miete(z["text"].as_text()), z["id"].as_int()});
         c.execute("INSERT INTO chunks_fts(chunks_fts) VALUES ('rebuild')");
       }},
      // Pages written into the file underneath the connection, by no
      // statement of its own: a copy whose one chunk lost its "miete".
      {"a backup restored into the connection", kopie_ohne_miete, kopie_einspielen},
  };
  auto andere = connect(dir / "fendrel.sqlite");
  for (const auto& fall : FAELLE) {
    for (Connection* c : {&conn, &andere}) {
      SCOPED_TRACE(std::string(fall.name) + (c == &conn ? ", this connection" : ", another connection"));
      if (fall.vorher) fall.vorher(*c);
      gleich_wie_sqlite();
      fall.schreiben(*c);
      c->commit();
      gleich_wie_sqlite();
    }
  }
}

}  // namespace
}  // namespace fendrel::db
