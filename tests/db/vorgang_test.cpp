// The write scope with a kind of its own, on a bare table: in force only when
// its kind says so, one transaction whatever the work commits inside, joined
// on the same connection, refused on another, and named failures.
#include "fendrel/db/vorgang.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fendrel/core/journal.hpp"
#include "fendrel/db/connection.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db {
namespace {

class VorgangTest : public ::testing::Test {
 protected:
  VorgangTest() : conn(connect(dir / "v.sqlite")) {
    conn.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, wert TEXT); INSERT INTO t VALUES (1, 'alt');");
    art.savepoint = "probe_write";
    art.sperre = "UPDATE t SET wert = wert WHERE id = 0";
    art.bereit = [this](Connection&) { return in_kraft; };
    art.fremde_verbindung = "fremd";
    art.innerer_rollback = "innen";
  }
  std::string wert(Connection& c) { return c.scalar("SELECT wert FROM t WHERE id = 1").as_text(); }

  test::TempDir dir;
  Connection conn;
  Vorgangsart art;
  bool in_kraft = true;
};

TEST_F(VorgangTest, OneTransactionMutedJournalAndRollbackOnFailure) {
  im_vorgang(conn, art, [&](Connection& c) {
    EXPECT_TRUE(journal::ist_stumm());
    c.execute("UPDATE t SET wert = 'eins' WHERE id = 1");
    c.commit();  // nothing inside the scope
    EXPECT_TRUE(c.in_transaction());
    try {
      c.rollback();
      ADD_FAILURE() << "inner rollback allowed";
    } catch (const Vorgangskonflikt& e) {
      EXPECT_STREQ(e.what(), "innen");
    }
  });
  EXPECT_FALSE(journal::ist_stumm());
  EXPECT_FALSE(conn.in_transaction());
  auto andere = connect(dir / "v.sqlite");
  EXPECT_EQ(wert(andere), "eins");  // committed

  EXPECT_THROW(im_vorgang(conn, art,
                          [](Connection& c) {
                            c.execute("UPDATE t SET wert = 'zwei' WHERE id = 1");
                            throw std::runtime_error("Abbruch");
                          }),
               std::runtime_error);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(wert(conn), "eins");

  // inside a transaction the caller opened, the scope rolls back only its own work
  conn.execute("UPDATE t SET wert = 'draussen' WHERE id = 1");
  {
    Vorgang v(conn, art);
    v.conn().execute("INSERT INTO t VALUES (2, 'innen')");
  }
  EXPECT_TRUE(conn.in_transaction());
  EXPECT_EQ(wert(conn), "draussen");
  EXPECT_TRUE(conn.scalar("SELECT 1 FROM t WHERE id = 2").is_null());
  conn.rollback();
}

TEST_F(VorgangTest, JoinedOnTheSameConnectionRefusedOnAnother) {
  auto andere = connect(dir / "v.sqlite");
  Vorgang aussen(conn, art);
  ASSERT_TRUE(aussen.aktiv());
  {
    Vorgang innen(conn, art);
    EXPECT_FALSE(innen.aktiv());  // joined: the outer scope decides
    innen.conn().execute("UPDATE t SET wert = 'innen' WHERE id = 1");
  }
  try {
    Vorgang fremd(andere, art);
    ADD_FAILURE() << "a scope on another connection was opened";
  } catch (const Vorgangskonflikt& e) {
    EXPECT_STREQ(e.what(), "fremd");
    EXPECT_EQ(e.fehlerart(), Fehlerart::konflikt);
  }
  aussen.abschliessen();
  EXPECT_EQ(wert(andere), "innen");
}

TEST_F(VorgangTest, NotInForceTheWorkRunsPlainly) {
  in_kraft = false;
  im_vorgang(conn, art, [&](Connection& c) {
    EXPECT_FALSE(journal::ist_stumm());
    c.execute("UPDATE t SET wert = 'schlicht' WHERE id = 1");
    c.commit();
    EXPECT_FALSE(c.in_transaction());  // a plain commit commits
  });
  EXPECT_EQ(wert(conn), "schlicht");
}

}  // namespace
}  // namespace fendrel::db
