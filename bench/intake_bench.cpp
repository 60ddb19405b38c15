// Walking a large tree for new files against `find` on the same tree,
// intake of 1,000 files against `sha256sum` + `cp` of the same files, and a
// bulk import of 5,000 small files with and without the triggers that note
// each document change for the kept lists.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/intake/ingest.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

// 100,000 files in 1,000 folders, made once per process.
const fs::path& baum() {
  static test::TempDir tmp;
  static bool fertig = false;
  if (!fertig) {
    for (int o = 0; o < 1000; ++o) {
      auto ordner = tmp / "quelle" / ("ordner" + std::to_string(o));
      fs::create_directories(ordner);
      for (int d = 0; d < 100; ++d) std::ofstream(ordner / ("beleg" + std::to_string(d) + ".pdf")) << o << "-" << d;
    }
    fertig = true;
  }
  static fs::path p = tmp / "quelle";
  return p;
}

void BM_Walk100k(benchmark::State& state) {
  const auto& w = baum();
  quellumfang::BekannteDateien bekannt;
  for (auto _ : state) {
    quellumfang::Durchgang dg;
    std::int64_t neu = 0;
    dg.dateien(w, [&](const quellumfang::Fund& f) {
      if (!bekannt.enthaelt(quellumfang::kennung(f.pfad, f.st))) ++neu;
    });
    benchmark::DoNotOptimize(neu);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Walk100k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find100k(benchmark::State& state) {
  const auto& w = baum();
  for (auto _ : state) {
    auto r = prozess::ausfuehren({"find", w.string(), "-type", "f", "-printf", "%p %s %T@\n"});
    benchmark::DoNotOptimize(r.stdout_text.size());
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Find100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// `anzahl` files of `groesse` random bytes each, made once per process.
const fs::path& dateien(int anzahl, std::size_t groesse) {
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<test::TempDir>> gemacht;
  auto& tmp = gemacht[{anzahl, groesse}];
  if (!tmp) {
    tmp = std::make_unique<test::TempDir>();
    std::mt19937 rng(7);
    std::string inhalt(groesse, '\0');
    for (int i = 0; i < anzahl; ++i) {
      for (auto& c : inhalt) c = static_cast<char>(rng());
      std::ofstream(*tmp / ("datei" + std::to_string(i) + ".pdf"), std::ios::binary) << "%PDF-1.4\n" << inhalt;
    }
  }
  return tmp->path();
}

// Intake of all files into a fresh data folder, once per iteration;
// `ohne_journal` drops the triggers that note each document change first.
void aufnehmen(benchmark::State& state, int anzahl, std::size_t groesse, bool ohne_journal) {
  const auto& q = dateien(anzahl, groesse);
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir daten;
    config::Settings s;
    s.data_dir = daten.path();
    s.storage.set_struktur("klassisch");
    auto conn = db::connect(daten / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(conn);
    if (ohne_journal) {
      std::vector<std::string> trigger;
      auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'dok\\_aenderung%' ESCAPE '\\'");
      while (st.step()) trigger.push_back(st.get_text(0));
      for (const auto& t : trigger) conn.execute("DROP TRIGGER " + t);
      conn.commit();
    }
    quellumfang::OhneRuhezeit ruhe;
    state.ResumeTiming();
    auto r = ingest::ingest_folder(conn, s, {q.string()});
    if (r.new_ids.size() != static_cast<std::size_t>(anzahl)) state.SkipWithError("nicht alle aufgenommen");
  }
  state.SetItemsProcessed(state.iterations() * anzahl);
}

// 1,000 files of 64 KiB each.
void BM_Intake1000(benchmark::State& state) { aufnehmen(state, 1000, 65536, false); }
BENCHMARK(BM_Intake1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sumCp1000(benchmark::State& state) {
  const auto& q = dateien(1000, 65536);
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir ziel;
    state.ResumeTiming();
    // one sha256sum and one cp for the whole set: the cheapest way the tools allow
    auto r = prozess::ausfuehren({"sh", "-c", "sha256sum \"$1\"/*.pdf >/dev/null && cp \"$1\"/*.pdf \"$2\"/", "sh",
                                  q.string(), ziel.path().string()});
    if (r.returncode != 0) state.SkipWithError("sha256sum/cp fehlgeschlagen");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Sha256sumCp1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 5,000 files of 4 KiB each; arg 1: the schema as it is, 0: without the
// change-journal triggers.
void BM_Intake5000Journal(benchmark::State& state) { aufnehmen(state, 5000, 4096, state.range(0) == 0); }
BENCHMARK(BM_Intake5000Journal)->Arg(1)->Arg(0)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
