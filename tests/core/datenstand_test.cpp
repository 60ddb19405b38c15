#include "fendrel/core/datenstand.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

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

}  // namespace
}  // namespace fendrel
