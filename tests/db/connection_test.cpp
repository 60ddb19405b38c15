#include "fendrel/db/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <thread>

#include "fendrel/db/nach_commit.hpp"
#include "fendrel/util/text.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db {
namespace {

using test::TempDir;

TEST(Like, CaseFoldingTable) {
  struct Fall {
    const char* text;
    const char* pattern;
    const char* escape;
    bool erwartet;
  };
  const Fall faelle[] = {
      {"MÜLLER GMBH", "%müller%", nullptr, true},
      {"Straße", "%STRASSE%", nullptr, true},
      {"Straße", "Stra_e", nullptr, false},  // folded text has "ss" there
      {"Strasse", "Stra__e", nullptr, true},
      {"100%", "100!%", "!", true},
      {"1000", "100!%", "!", false},
      {"a_b", "a!_b", "!", true},
      {"axb", "a!_b", "!", false},
      {"abc", "abc!", "!", false},   // escape at the very end is literal
      {"abc!", "abc!", "!", true},
      {"zeile1\nzeile2", "%1_z%", nullptr, true},  // "_" matches a line break
      {"", "%", nullptr, true},
      {"", "_", nullptr, false},
      {"ab", "a%%b", nullptr, true},
      {"abcabd", "%ab_", nullptr, true},
      {"aaa", "a%a%a", nullptr, true},
      {"aa", "a%a%a", nullptr, false},
      // Latin-1 letters fold by table, the rest through the full folding
      {"ÀÉÎÕÜÞ×÷ÿ", "%àéîõüþ×÷ÿ%", nullptr, true},
      {"MASSE", "%maße%", nullptr, true},
      {"10 µm", "%10 μm%", nullptr, true},
      {"Preis\u00a0EUR", "%preis\u00a0eur%", nullptr, true},
      {"Preis\u00a0EUR", "%preis eur%", nullptr, false},
      {"ΣΟΦΊΑ Ǆ", "%σοφία ǆ%", nullptr, true},
      {"Ünal İnce", "%ünal i̇nce%", nullptr, true},
  };
  for (const auto& f : faelle) {
    std::optional<std::string_view> esc;
    if (f.escape) esc = f.escape;
    EXPECT_EQ(like(f.pattern, f.text, esc), f.erwartet) << f.text << " LIKE " << f.pattern;
  }
}

// Every character up to U+00FF, alone and in a word, folds as the full case
// folding does: its folding as the pattern matches it.
TEST(Like, EveryLatin1CharacterFoldsAsTheFullFolding) {
  for (char32_t c = 1; c <= 0xFF; ++c) {
    if (c == U'%' || c == U'_') continue;
    const auto zeichen = util::from_u32(std::u32string(1, c));
    const auto gefaltet = util::casefold(zeichen);
    EXPECT_TRUE(like(gefaltet, zeichen)) << static_cast<unsigned>(c);
    EXPECT_TRUE(like("a" + gefaltet + "b", "A" + zeichen + "B")) << static_cast<unsigned>(c);
  }
}

TEST(Like, LongPatternStaysFast) {
  // A backtracking translation would explode on this; the matcher is linear per segment.
  std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "%b";
  EXPECT_FALSE(like(pattern, text));
}

TEST(Connection, LikeInSqlAndNull) {
  TempDir dir;
  auto conn = connect(dir / "database" / "fendrel.sqlite");
  EXPECT_EQ(conn.scalar("SELECT 'MÜLLER GMBH' LIKE '%müller%'").as_int(), 1);
  EXPECT_EQ(conn.scalar("SELECT '100%' LIKE '100!%' ESCAPE '!'").as_int(), 1);
  EXPECT_EQ(conn.scalar("SELECT '1000' LIKE '100!%' ESCAPE '!'").as_int(), 0);
  EXPECT_TRUE(conn.scalar("SELECT NULL LIKE '%'").is_null());
  EXPECT_EQ(conn.scalar("SELECT like('%straße%', 'GROSSE STRASSE 1')").as_int(), 1);
  EXPECT_THROW(conn.scalar("SELECT 'a' LIKE 'a' ESCAPE '!!'"), DbFehler);
}

// The membership test of a bound list of ids answers as SQLite's own IN over
// the list, row for row of one statement (the list is read once and kept):
// ids close together, far apart, negative, repeated, none, and around the
// edges of a 64-bit word.
TEST(Connection, IdListMembershipAnswersAsInOverTheList) {
  TempDir dir;
  auto conn = connect(dir / "database" / "fendrel.sqlite");
  const char* const ZEILEN =
      "WITH RECURSIVE z(x) AS (SELECT -5 UNION ALL SELECT x + 1 FROM z WHERE x < 200) "
      "SELECT x FROM z UNION ALL SELECT 1099511627776";
  const char* const listen[] = {"[]",         "[1,2,3,63,64,65,127,128]", "[5,1099511627776,7]",
                                "[-3,0,2]",   "[ 3, 3 ,9 ]",              "[200]"};
  for (const char* liste : listen) {
    const auto eigen = conn.scalar(std::string("SELECT COALESCE(group_concat(x), '') FROM (") + ZEILEN +
                                       ") WHERE fendrel_in_liste(?, x)",
                                   {liste});
    const auto erwartet = conn.scalar(std::string("SELECT COALESCE(group_concat(x), '') FROM (") + ZEILEN +
                                          ") WHERE x IN (SELECT value FROM json_each(?))",
                                      {liste});
    EXPECT_EQ(eigen.as_text(), erwartet.as_text()) << liste;
  }
  EXPECT_EQ(conn.scalar("SELECT fendrel_in_liste('[1,2]', 2)").as_int(), 1);
  EXPECT_EQ(conn.scalar("SELECT fendrel_in_liste(NULL, 2)").as_int(), 0);
  EXPECT_EQ(conn.scalar("SELECT fendrel_in_liste('[1,2]', NULL)").as_int(), 0);
  conn.execute("CREATE TABLE t (x INTEGER)");
  conn.commit();
  auto lesen = connect_readonly(dir / "database" / "fendrel.sqlite");
  EXPECT_EQ(lesen.scalar("SELECT fendrel_in_liste('[7]', 7)").as_int(), 1);
}

TEST(Connection, WalForeignKeysAndImplicitTransaction) {
  TempDir dir;
  auto pfad = dir / "d" / "fendrel.sqlite";
  auto conn = connect(pfad);
  EXPECT_EQ(conn.scalar("PRAGMA journal_mode").as_text(), "wal");
  EXPECT_EQ(conn.scalar("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_EQ(conn.scalar("PRAGMA synchronous").as_int(), 1);  // NORMAL
  conn.execute("CREATE TABLE t (x INTEGER)");
  EXPECT_FALSE(conn.in_transaction());  // schema statements open nothing
  conn.execute("INSERT INTO t VALUES (?)", {1});
  EXPECT_TRUE(conn.in_transaction());   // implicit transaction
  conn.rollback();
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM t").as_int(), 0);
  conn.execute("INSERT INTO t VALUES (2)");
  conn.commit();
  auto andere = connect(pfad);
  EXPECT_EQ(andere.scalar("SELECT x FROM t").as_int(), 2);
  auto zeile = andere.query_one("SELECT x AS wert, 'a' AS b FROM t");
  ASSERT_TRUE(zeile);
  EXPECT_EQ((*zeile)["wert"].as_int(), 2);
  EXPECT_EQ((*zeile)[1].as_text(), "a");
}

// Statements are kept prepared for reuse; reuse must not leak bindings, rows
// or an old table shape into the next use.
TEST(Connection, ReusedStatementsStartCleanAndFollowSchemaChanges) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x INTEGER, y TEXT)");
  conn.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  conn.commit();
  const char* alle = "SELECT * FROM t ORDER BY x";
  EXPECT_EQ(conn.query(alle).size(), 2u);
  {
    // The same text twice at once: the second gets a statement of its own.
    auto aussen = conn.prepare(alle);
    ASSERT_TRUE(aussen.step());
    EXPECT_EQ(conn.query(alle).size(), 2u);
    EXPECT_EQ(aussen.get_int(0), 1);
    ASSERT_TRUE(aussen.step());
    EXPECT_EQ(aussen.get_int(0), 2);
  }  // left half-read: returned reset, holding no read snapshot
  conn.execute("INSERT INTO t VALUES (3, 'c')");
  conn.commit();
  EXPECT_EQ(connect(dir / "fendrel.sqlite").query(alle).size(), 3u);

  auto eins = [&](std::optional<std::int64_t> x) {
    auto st = conn.prepare("SELECT count(*) FROM t WHERE x = ?1 OR ?1 IS NULL");
    if (x) st.bind(1, *x);
    st.step();
    return st.get_int(0);
  };
  EXPECT_EQ(eins(2), 1);
  EXPECT_EQ(eins(std::nullopt), 3);  // no binding left from the last use

  conn.execute("ALTER TABLE t ADD COLUMN z TEXT DEFAULT 'neu'");
  auto zeilen = conn.query(alle);
  ASSERT_EQ(zeilen.size(), 3u);
  EXPECT_EQ(zeilen[0].size(), 3u);
  EXPECT_EQ(zeilen[0]["z"].as_text(), "neu");
  conn.execute("DROP TABLE t");
  EXPECT_THROW(conn.query(alle), DbFehler);

  // Many one-off texts do not grow the store without bound (nothing to see
  // but that it keeps working).
  for (int i = 0; i < 1000; ++i) conn.scalar("SELECT " + std::to_string(i));
  EXPECT_EQ(conn.scalar("SELECT 7").as_int(), 7);
}

// Tables and columns are learned once per schema version: asking again
// reads nothing, and a schema change of this connection, of another one or
// a rollback of one is seen by the next question on every connection.
TEST(Connection, SchemaAnswersFollowEveryChangeAndAreReadOnce) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  auto a = connect(pfad);
  auto b = connect(pfad);
  a.execute("CREATE TABLE t (x INTEGER)");
  auto ro = connect_readonly(pfad);
  Connection* alle[] = {&a, &b, &ro};

  auto pruefen = [&](const char* schritt, std::initializer_list<const char*> tabellen,
                     std::initializer_list<const char*> fehlen, std::vector<std::string> spalten_t) {
    for (auto* c : alle) {
      for (const char* n : tabellen) EXPECT_TRUE(c->table_exists(n)) << schritt << ": " << n;
      for (const char* n : fehlen) EXPECT_FALSE(c->table_exists(n)) << schritt << ": " << n;
      EXPECT_EQ(c->columns("t"), spalten_t) << schritt;
      for (const auto& sp : spalten_t) EXPECT_TRUE(c->column_exists("t", sp)) << schritt << ": " << sp;
      EXPECT_FALSE(c->column_exists("t", "nie")) << schritt;
      EXPECT_FALSE(c->column_exists("nirgends", "x")) << schritt;
    }
  };
  pruefen("start", {"t"}, {"u", "v", "w", "T"}, {"x"});

  // Asked again and again, the schema is not read again.
  int schemalesungen = 0;
  sqlite3_trace_v2(
      b.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* zaehler, void* st, void*) {
        const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(st));
        if (sql.find("sqlite_master") != std::string::npos || sql.find("pragma_table_info") != std::string::npos)
          ++*static_cast<int*>(zaehler);
        return 0;
      },
      &schemalesungen);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(b.table_exists("t"));
    EXPECT_TRUE(b.column_exists("t", "x"));
    EXPECT_FALSE(b.column_exists("t", "y"));
  }
  EXPECT_EQ(schemalesungen, 0);

  a.execute("CREATE TABLE u (x INTEGER)");
  a.execute("ALTER TABLE t ADD COLUMN y TEXT");
  pruefen("after a's step", {"t", "u"}, {"v", "w"}, {"x", "y"});
  EXPECT_EQ(schemalesungen, 3);  // b read the tables, t's columns and the missing table's once more

  b.execute("CREATE VIEW w AS SELECT x FROM t");
  pruefen("after b's view", {"t", "u", "w"}, {"v"}, {"x", "y"});

  // A table made and rolled back, then another schema change of the same
  // size elsewhere: nothing of the rolled back one is kept.
  a.begin(true);
  a.execute("CREATE TABLE v (x INTEGER)");
  a.execute("ALTER TABLE t ADD COLUMN z TEXT");
  EXPECT_TRUE(a.table_exists("v"));
  EXPECT_TRUE(a.column_exists("t", "z"));
  a.rollback();
  b.execute("CREATE TABLE v2 (x INTEGER)");
  b.execute("ALTER TABLE t ADD COLUMN z2 TEXT");
  pruefen("after the rollback", {"t", "u", "w", "v2"}, {"v"}, {"x", "y", "z2"});
  for (auto* c : alle) EXPECT_FALSE(c->column_exists("t", "z"));

  b.execute("DROP TABLE u");
  pruefen("after the drop", {"t", "w", "v2"}, {"u", "v"}, {"x", "y", "z2"});

  // A moved connection keeps answering for its own file.
  auto c = std::move(a);
  EXPECT_TRUE(c.table_exists("v2"));
  EXPECT_FALSE(c.table_exists("u"));
}

TEST(Connection, TransaktionAndSavepointScopes) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x INTEGER)");
  {
    Transaktion tx(conn);
    conn.execute("INSERT INTO t VALUES (1)");
    {
      Savepoint sp(conn, "innen");
      conn.execute("INSERT INTO t VALUES (2)");
    }  // rolled back to the savepoint
    tx.commit();
  }
  EXPECT_EQ(conn.scalar("SELECT group_concat(x) FROM t").as_text(), "1");
  {
    Transaktion tx(conn);
    conn.execute("INSERT INTO t VALUES (3)");
  }  // no commit: rolled back
  EXPECT_EQ(conn.scalar("SELECT count(*) FROM t").as_int(), 1);
}

TEST(Connection, InTransaktionOpensOrJoinsAndRollsBackOnlyItsOwn) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x INTEGER)");
  EXPECT_EQ(in_transaktion(conn, [&] {
              conn.execute("INSERT INTO t VALUES (1)");
              return 7;
            }),
            7);
  EXPECT_FALSE(conn.in_transaction());  // opened here, committed here
  auto scheitert_nach = [&](int x) {
    return [&conn, x] {
      conn.execute("INSERT INTO t VALUES (?)", {x});
      throw std::runtime_error("abgebrochen");
    };
  };
  EXPECT_THROW(in_transaktion(conn, scheitert_nach(2)), std::runtime_error);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT group_concat(x) FROM t").as_text(), "1");

  // Inside the caller's transaction nothing is committed or rolled back here.
  conn.begin();
  EXPECT_THROW(in_transaktion(conn, scheitert_nach(3)), std::runtime_error);
  EXPECT_TRUE(conn.in_transaction());
  conn.commit();
  EXPECT_EQ(conn.scalar("SELECT group_concat(x) FROM t").as_text(), "1,3");
}

TEST(Connection, WorkAfterCommitSeesTheCommittedStateAndGoesWithARollback) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x INTEGER)");
  std::vector<std::string> gesehen;  // what each task saw, with whether a transaction was open
  auto tabelle = [&gesehen](Connection& c) {
    gesehen.push_back(c.scalar("SELECT COALESCE(group_concat(x), '') FROM t").as_text() +
                      (c.in_transaction() ? " offen" : ""));
  };
  nach_commit(conn, tabelle);  // no transaction: at once
  ASSERT_EQ(gesehen, std::vector<std::string>{""});
  gesehen.clear();

  // committed: after the commit, once, even when the connection moved meanwhile
  conn.begin();
  conn.execute("INSERT INTO t VALUES (1)");
  nach_commit(conn, tabelle);
  EXPECT_TRUE(gesehen.empty());
  Connection weiter = std::move(conn);
  weiter.commit();
  weiter.execute("INSERT INTO t VALUES (2)");  // an implicit transaction
  weiter.commit();
  EXPECT_EQ(gesehen, std::vector<std::string>{"1"});
  gesehen.clear();

  // rolled back: by the caller, by a scope without commit, by a failing in_transaktion
  weiter.begin();
  nach_commit(weiter, tabelle);
  weiter.rollback();
  {
    Transaktion tx(weiter);
    nach_commit(weiter, tabelle);
  }
  EXPECT_THROW(in_transaktion(weiter,
                              [&] {
                                nach_commit(weiter, tabelle);
                                throw std::runtime_error("abgebrochen");
                              }),
               std::runtime_error);
  weiter.begin();
  weiter.execute("INSERT INTO t VALUES (3)");
  weiter.commit();
  EXPECT_TRUE(gesehen.empty()) << gesehen.front();

  // a task failing does not turn the commit into a failure, nor stop the next
  in_transaktion(weiter, [&] {
    nach_commit(weiter, [](Connection&) { throw std::runtime_error("Datei nicht schreibbar"); });
    nach_commit(weiter, tabelle);
  });
  EXPECT_EQ(gesehen, std::vector<std::string>{"1,2,3"});
}

TEST(Connection, CommitSperreCommitsNothingAndRefusesRollback) {
  TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x INTEGER)");
  conn.begin();
  {
    CommitSperre sperre(conn, [] { throw std::runtime_error("Innerer Rollback"); });
    conn.execute("INSERT INTO t VALUES (1)");
    conn.commit();
    EXPECT_TRUE(conn.in_transaction());
    EXPECT_THROW(conn.rollback(), std::runtime_error);
    EXPECT_THROW(conn.execute("INSERT INTO nirgends VALUES (1)"), DbFehler);
    EXPECT_TRUE(sperre.fehler_gesehen());
  }
  conn.commit();
  EXPECT_FALSE(conn.in_transaction());
}

TEST(Connection, RandomBytesAreUnreadable) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  {
    std::ofstream out(pfad, std::ios::binary);
    std::mt19937 rng(7);
    for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(rng() & 0xff));
  }
  try {
    connect(pfad);
    FAIL() << "expected DatenbankUnlesbar";
  } catch (const DatenbankUnlesbar& e) {
    EXPECT_EQ(e.db_path(), pfad);
    EXPECT_EQ(std::string(e.what()), pfad.string() + " laesst sich nicht lesen");
  }
  EXPECT_TRUE(wirklich_beschaedigt(pfad));
}

TEST(Connection, ExclusiveLockIsALockNotDamage) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  { auto c = connect(pfad); }
  // A rollback-journal database held exclusively: the open must report the lock.
  auto halter = connect(pfad);
  halter.execute("PRAGMA journal_mode = DELETE");
  halter.execute("PRAGMA locking_mode = EXCLUSIVE");
  halter.execute("BEGIN EXCLUSIVE");
  halter.execute("CREATE TABLE x (a)");
  try {
    connect(pfad);
    FAIL() << "expected the lock error";
  } catch (const DatenbankUnlesbar&) {
    FAIL() << "a lock was reported as damage";
  } catch (const DbFehler& e) {
    EXPECT_TRUE(e.busy_or_locked()) << e.what();
  }
  halter.rollback();
}

TEST(Connection, TwoThreadsOpenTheSameNewFile) {
  TempDir dir;
  auto pfad = dir / "neu" / "fendrel.sqlite";
  std::string modus[2];
  std::thread a([&] { modus[0] = connect(pfad).scalar("PRAGMA journal_mode").as_text(); });
  std::thread b([&] { modus[1] = connect(pfad).scalar("PRAGMA journal_mode").as_text(); });
  a.join();
  b.join();
  EXPECT_EQ(modus[0], "wal");
  EXPECT_EQ(modus[1], "wal");
}

TEST(ReadOnly, RefusesWritesAndCarriesGuards) {
  TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  {
    auto w = connect(pfad);
    w.execute("CREATE TABLE t (x TEXT)");
    w.execute("INSERT INTO t VALUES ('MÜLLER')");
    w.commit();
  }
  auto ro = connect_readonly(pfad);
  EXPECT_EQ(ro.scalar("SELECT count(*) FROM t WHERE x LIKE '%müller%'").as_int(), 1);
  EXPECT_THROW(ro.execute("UPDATE t SET x = 'y'"), DbFehler);
  EXPECT_THROW(ro.execute("CREATE TEMP TABLE z (a)"), DbFehler);

  Schutz schutz;
  schutz.authorizer = [](int action, const char* a, const char*, const char*, const char*) {
    // 20 = SQLITE_READ: refuse reading column x of t
    if (action == 20 && a && std::string(a) == "t") return 1;  // SQLITE_DENY
    return 0;
  };
  schutz.zeitlimit = std::chrono::milliseconds(50);
  schutz.max_laenge = 1000;
  auto geschuetzt = connect_readonly(pfad, &schutz);
  EXPECT_THROW(geschuetzt.scalar("SELECT x FROM t"), DbFehler);
  EXPECT_THROW(geschuetzt.scalar("SELECT length(zeroblob(5000))"), DbFehler);
  // An endless query is interrupted by the time limit.
  EXPECT_THROW(geschuetzt.scalar("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r"),
               DbFehler);
}

}  // namespace
}  // namespace fendrel::db
