// Creating a new database up to the newest version (every first start) and
// opening a connection to a current one (every request and job).
#include <benchmark/benchmark.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

void NeueDatenbankBis73(benchmark::State& state) {
  test::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    auto pfad = dir / ("db" + std::to_string(n++)) / "fendrel.sqlite";
    auto conn = db::connect(pfad);
    fendrel::migrationsdienste::migrate(conn);
    benchmark::DoNotOptimize(conn.scalar("PRAGMA user_version").as_int());
  }
}
BENCHMARK(NeueDatenbankBis73)->Unit(benchmark::kMillisecond);

void VerbindungOeffnenUndMigrieren(benchmark::State& state) {
  test::TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  {
    auto conn = db::connect(pfad);
    fendrel::migrationsdienste::migrate(conn);
  }
  for (auto _ : state) {
    auto conn = db::connect(pfad);
    fendrel::migrationsdienste::migrate(conn);  // current: one version read and the legacy check
    benchmark::DoNotOptimize(conn.handle());
  }
}
BENCHMARK(VerbindungOeffnenUndMigrieren)->Unit(benchmark::kMicrosecond);

void LeseverbindungOeffnen(benchmark::State& state) {
  test::TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  {
    auto conn = db::connect(pfad);
    fendrel::migrationsdienste::migrate(conn);
  }
  for (auto _ : state) {
    auto conn = db::connect_readonly(pfad);
    benchmark::DoNotOptimize(conn.handle());
  }
}
BENCHMARK(LeseverbindungOeffnen)->Unit(benchmark::kMicrosecond);

void LikeUeberZeilen(benchmark::State& state) {
  test::TempDir dir;
  auto conn = db::connect(dir / "fendrel.sqlite");
  conn.execute("CREATE TABLE t (x TEXT)");
  for (int i = 0; i < 1000; ++i) conn.execute("INSERT INTO t VALUES (?)", {"LIEFERANT MÜLLER GMBH NR " + std::to_string(i)});
  conn.commit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(conn.scalar("SELECT count(*) FROM t WHERE x LIKE '%müller%nr 9%'").as_int());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(LikeUeberZeilen)->Unit(benchmark::kMicrosecond);

}  // namespace
