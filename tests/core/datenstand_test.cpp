#include "fendrel/core/datenstand.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <atomic>
#include <set>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

extern char** environ;

namespace fendrel {
namespace {

TEST(Datenstand, ChangesWithCommitsAndSettingsOnly) {
  test::TempDir dir;
  auto db_pfad = dir / "database" / "fendrel.sqlite";
  auto config = dir / "config.toml";
  util::write_atomic(config, "[allgemein]\n");

  datenstand::schliessen();
  auto ohne_db = datenstand::kennung(db_pfad, {config});
  ASSERT_FALSE(ohne_db.empty());
  EXPECT_EQ(ohne_db[0], '.');  // empty database part

  auto conn = db::connect(db_pfad);
  conn.execute("CREATE TABLE t (x)");
  auto s1 = datenstand::kennung(db_pfad, {config});
  EXPECT_NE(s1[0], '.');
  EXPECT_EQ(std::count(s1.begin(), s1.end(), '.'), 2);  // counter, data version, mtime
  EXPECT_EQ(datenstand::kennung(db_pfad, {config}), s1);  // nothing committed

  conn.execute("INSERT INTO t VALUES (1)");
  EXPECT_EQ(datenstand::kennung(db_pfad, {config}), s1);  // not yet committed
  conn.commit();
  auto s2 = datenstand::kennung(db_pfad, {config});
  EXPECT_NE(s2, s1);

  util::write_atomic(config, "[allgemein]\nsprache = \"en\"\n");
  // make the new modification time differ even on coarse file-system clocks
  std::filesystem::last_write_time(config, std::filesystem::last_write_time(config) + std::chrono::seconds(1));
  auto s3 = datenstand::kennung(db_pfad, {config});
  EXPECT_NE(s3, s2);
  EXPECT_EQ(s3.substr(0, s3.rfind('.')), s2.substr(0, s2.rfind('.')));

  EXPECT_EQ(datenstand::kennung(db_pfad, {dir / "fehlt.toml"}).back(), '-');
  // a reopened connection gets a new counter, so stamps never repeat
  datenstand::schliessen();
  EXPECT_NE(datenstand::kennung(db_pfad, {config}), s3);
  datenstand::schliessen();
}

TEST(Datenstand, FromSettings) {
  test::TempDir dir;
  config::Settings s;
  s.data_dir = dir.path();
  util::write_atomic(s.config_path(), "");
  { auto conn = db::connect(s); }
  auto stamp = datenstand::kennung(s);
  EXPECT_EQ(stamp, datenstand::kennung(s.db_path(), {s.config_path()}));
  EXPECT_EQ(std::count(stamp.begin(), stamp.end(), '.'), 2);
  datenstand::schliessen();
}

// A database in one journal mode, written through a raw connection of the
// test's own (the program's connections would switch it to WAL). The writer
// skips disk syncs, so several commits fall within one tick of the file
// system's clock.
struct Modus {
  const char* name;
  const char* journal;
  const char* schreiben;  // one write
  int wechsel;            // the states it passes through (a restarted log is one more)
};

void PrintTo(const Modus& m, std::ostream* os) { *os << m.name; }

class DatenstandModus : public ::testing::TestWithParam<Modus> {
 protected:
  void SetUp() override {
    datenstand::schliessen();
    std::filesystem::create_directories(db_pfad.parent_path());
    ASSERT_EQ(sqlite3_open(db_pfad.c_str(), &schreiber), SQLITE_OK);
    sqlite3_busy_timeout(schreiber, 5000);  // polls hold read locks in rollback mode
    sql(std::string("PRAGMA journal_mode = ") + GetParam().journal);
    sql("PRAGMA synchronous = OFF; CREATE TABLE t (x); INSERT INTO t VALUES (0)");
    // Old enough that the next answer may be repeated by the polls after it.
    veralten();
  }
  void TearDown() override {
    datenstand::schliessen();
    sqlite3_close(schreiber);
  }
  void sql(const std::string& text) { ASSERT_EQ(sqlite3_exec(schreiber, text.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << text; }
  void veralten() {
    std::filesystem::last_write_time(db_pfad, std::filesystem::last_write_time(db_pfad) - std::chrono::seconds(10));
  }
  std::string stand() { return datenstand::kennung(db_pfad); }

  // The same commit from a second process.
  int anderer_prozess(const std::string& text) {
    const auto exe = std::filesystem::path(FENDREL_TEST_BINARY_DIR) / "tests" / "sql_ausfuehren";
    std::string a0 = exe.string(), a1 = db_pfad.string(), a2 = text;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test::TempDir dir;
  std::filesystem::path db_pfad = dir / "database" / "fendrel.sqlite";
  sqlite3* schreiber = nullptr;
};

TEST_P(DatenstandModus, EveryCommitRightAfterAPollMovesTheStamp) {
  auto vorher = stand();
  ASSERT_FALSE(vorher.empty());
  EXPECT_EQ(stand(), vorher);
  for (int i = 0; i < 40; ++i) {
    sql(GetParam().schreiben);
    auto s = stand();
    EXPECT_NE(s, vorher) << "commit " << i;
    EXPECT_EQ(stand(), s) << "commit " << i;
    vorher = s;
  }
}

TEST_P(DatenstandModus, CommitOfAnotherProcessMovesTheStamp) {
  auto vorher = stand();
  EXPECT_EQ(stand(), vorher);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(anderer_prozess(GetParam().schreiben), 0);
    auto s = stand();
    EXPECT_NE(s, vorher) << "commit " << i;
    EXPECT_EQ(stand(), s) << "commit " << i;
    vorher = s;
  }
}

TEST_P(DatenstandModus, ReadsRollbacksAndCheckpointsKeepTheStamp) {
  const auto s = stand();
  sqlite3* leser = nullptr;
  ASSERT_EQ(sqlite3_open(db_pfad.c_str(), &leser), SQLITE_OK);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(sqlite3_exec(leser, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(stand(), s) << "poll " << i;
  }
  sqlite3_close(leser);
  sql("BEGIN; UPDATE t SET x = x + 1; ROLLBACK");
  EXPECT_EQ(stand(), s);
  sql("PRAGMA wal_checkpoint(PASSIVE)");
  EXPECT_EQ(stand(), s);
}

// Every poller that starts after a commit sees a stamp no poll saw before it,
// and the pollers together see one stamp per commit, not one per thread.
TEST_P(DatenstandModus, ConcurrentPollsSeeEachCommitOnce) {
  constexpr int COMMITS = 20;
  std::vector<std::string> vor_commit(COMMITS + 1);
  std::atomic<int> runde{0};
  std::atomic<bool> ende{false};
  std::vector<std::vector<std::pair<int, std::string>>> gesehen(8);
  std::vector<std::thread> poller;
  for (auto& g : gesehen) {
    poller.emplace_back([&] {
      while (!ende.load()) {
        int r = runde.load();
        g.emplace_back(r, stand());
      }
    });
  }
  for (int k = 1; k <= COMMITS; ++k) {
    vor_commit[k] = stand();
    sql(GetParam().schreiben);
    runde.store(k);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ende.store(true);
  for (auto& t : poller) t.join();
  std::set<std::string> alle;
  for (const auto& g : gesehen) {
    for (const auto& [r, s] : g) {
      alle.insert(s);
      for (int k = 1; k <= r; ++k) ASSERT_NE(s, vor_commit[k]) << "round " << r << " saw the state before commit " << k;
    }
  }
  EXPECT_LE(alle.size(), static_cast<std::size_t>(COMMITS * GetParam().wechsel + 1));
}

INSTANTIATE_TEST_SUITE_P(
    Journal, DatenstandModus,
    ::testing::Values(Modus{"wal", "WAL", "UPDATE t SET x = x + 1", 1},
                      // the log starts over: same size, maybe the same mtime
                      Modus{"wal_neu", "WAL", "PRAGMA wal_checkpoint(RESTART); UPDATE t SET x = x + 1", 2},
                      Modus{"rollback", "DELETE", "UPDATE t SET x = x + 1", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A restore renames another database file into place (its write-ahead files
// moved aside first). The copy here has the same size and mtime as the
// file it replaces, so only its inode tells it apart.
TEST(Datenstand, ReplacedOrRemovedDatabaseMovesTheStamp) {
  test::TempDir dir;
  auto db_pfad = dir / "database" / "fendrel.sqlite";
  datenstand::schliessen();
  {
    auto conn = db::connect(db_pfad);
    conn.execute("CREATE TABLE t (x)");
    conn.execute("INSERT INTO t VALUES (1)");
    conn.commit();
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto kopie = dir / "kopie.sqlite";
  {
    std::filesystem::copy_file(db_pfad, kopie);
    sqlite3* k = nullptr;
    ASSERT_EQ(sqlite3_open(kopie.c_str(), &k), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(k, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(k);
  }
  ASSERT_EQ(std::filesystem::file_size(kopie), std::filesystem::file_size(db_pfad));
  const auto zeit = std::filesystem::last_write_time(db_pfad) - std::chrono::seconds(10);
  std::filesystem::last_write_time(db_pfad, zeit);
  std::filesystem::last_write_time(kopie, zeit);

  const auto alt = datenstand::kennung(db_pfad);
  ASSERT_FALSE(alt.empty());
  EXPECT_EQ(datenstand::kennung(db_pfad), alt);
  for (const char* endung : {"-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::rename(db_pfad.string() + endung, dir / (std::string("alt") + endung), ec);
  }
  std::filesystem::rename(kopie, db_pfad);
  const auto neu = datenstand::kennung(db_pfad);
  EXPECT_NE(neu, alt);
  EXPECT_EQ(datenstand::kennung(db_pfad), neu);
  {
    // commits to the new file are seen, not those of the file it replaced
    auto conn = db::connect(db_pfad);
    conn.execute("INSERT INTO t VALUES (2)");
    conn.commit();
    EXPECT_NE(datenstand::kennung(db_pfad), neu);
  }

  std::filesystem::remove(db_pfad);
  EXPECT_EQ(datenstand::kennung(db_pfad), "");
  datenstand::schliessen();
}

}  // namespace
}  // namespace fendrel
