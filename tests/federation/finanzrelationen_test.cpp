#include "fendrel/federation/finanzrelationen.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/migrations.hpp"
#include "fendrel/core/journal.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::finanzrelationen {
namespace {

TEST(Vorgang, CommitsOnceMutesJournalAndRollsBackOnFailure) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  ASSERT_TRUE(bereit(conn));
  conn.execute(
      "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime) "
      "VALUES (1, 's', 'a', 'a', 'a', 1, 'x')");
  conn.commit();

  atomar(conn, {{1}, {}, {}}, [](db::Connection& c) {
    EXPECT_TRUE(journal::ist_stumm());
    c.execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = 1");
    c.commit();  // commits nothing inside the scope
    EXPECT_TRUE(c.in_transaction());
    EXPECT_THROW(c.rollback(), Relationskonflikt);
  });
  EXPECT_FALSE(journal::ist_stumm());
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT workflow_status FROM documents WHERE id = 1").as_text(), "PAID");

  EXPECT_THROW(atomar(conn, {{1}, {}, {}},
                      [](db::Connection& c) {
                        c.execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = 1");
                        throw std::runtime_error("Abbruch");
                      }),
               std::runtime_error);
  EXPECT_EQ(conn.scalar("SELECT workflow_status FROM documents WHERE id = 1").as_text(), "PAID");

  // a swallowed database error still fails the scope
  EXPECT_THROW(atomar(conn, {{1}, {}, {}},
                      [](db::Connection& c) {
                        try {
                          c.execute("INSERT INTO nirgends VALUES (1)");
                        } catch (const db::DbFehler&) {
                        }
                      }),
               db::DbFehler);
  EXPECT_FALSE(conn.in_transaction());

  // a scope on another connection of the same thread is refused
  auto andere = db::connect(dir / "fendrel.sqlite");
  Vorgang v(conn);
  EXPECT_THROW(Vorgang{andere}, Relationskonflikt);
  v.abschliessen();
}

}  // namespace
}  // namespace fendrel::finanzrelationen
