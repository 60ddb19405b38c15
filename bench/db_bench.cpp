// Creating a new database up to the newest version (every first start),
// opening a connection to a current one (every request and job) and the
// questions for tables and columns a request asks on its connection.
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

// The questions for tables and columns one chat or report request asks on
// its connection, answered by the connection (kept per schema version) and,
// as the reference, by reading sqlite_master and pragma_table_info each time.
void SchemafragenEinerAnfrage(benchmark::State& state) {
  test::TempDir dir;
  auto pfad = dir / "fendrel.sqlite";
  {
    auto conn = db::connect(pfad);
    fendrel::migrationsdienste::migrate(conn);
  }
  auto conn = db::connect_readonly(pfad);
  const bool gemerkt = state.range(0) == 1;
  const std::pair<const char*, const char*> fragen[] = {
      {"extractions", "ruhend_grund"}, {"documents", "kamera"},      {"buchungen", "zuordnung"},
      {"forderungen", "mahnstufe"},    {"kasse_bewegungen", "betrag_cents"}, {"euer_posten", "profil"},
      {"auslagen", "status"},          {"fehlt", "nie"}};
  auto tabelle = conn.prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?");
  auto spalten = conn.prepare("SELECT name FROM pragma_table_info(?)");
  for (auto _ : state) {
    int ja = 0;
    for (int runde = 0; runde < 3; ++runde)
      for (const auto& [t, c] : fragen) {
        if (gemerkt) {
          ja += conn.table_exists(t) + conn.column_exists(t, c);
          continue;
        }
        tabelle.reset();
        tabelle.bind(1, std::string(t));
        ja += tabelle.step();
        spalten.reset();
        spalten.bind(1, std::string(t));
        while (spalten.step()) ja += spalten.get_text(0) == c;
      }
    benchmark::DoNotOptimize(ja);
  }
  state.SetLabel(gemerkt ? "kept per schema version" : "read each time (reference)");
}
BENCHMARK(SchemafragenEinerAnfrage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
