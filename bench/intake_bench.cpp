// Walking a large tree for new files against `find` on the same tree, and
// intake of 1,000 files against `sha256sum` + `cp` of the same files.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "fendrel/core/config.hpp"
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

// 1,000 files of 64 KiB each.
const fs::path& tausend() {
  static test::TempDir tmp;
  static bool fertig = false;
  if (!fertig) {
    std::mt19937 rng(7);
    std::string inhalt(65536, '\0');
    for (int i = 0; i < 1000; ++i) {
      for (auto& c : inhalt) c = static_cast<char>(rng());
      std::ofstream(tmp / ("datei" + std::to_string(i) + ".pdf"), std::ios::binary) << "%PDF-1.4\n" << inhalt;
    }
    fertig = true;
  }
  static fs::path p = tmp.path();
  return p;
}

void BM_Intake1000(benchmark::State& state) {
  const auto& q = tausend();
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir daten;
    config::Settings s;
    s.data_dir = daten.path();
    s.storage.set_struktur("klassisch");
    auto conn = db::connect(daten / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(conn);
    quellumfang::OhneRuhezeit ruhe;
    state.ResumeTiming();
    auto r = ingest::ingest_folder(conn, s, {q.string()});
    if (r.new_ids.size() != 1000) state.SkipWithError("nicht alle aufgenommen");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Intake1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Sha256sumCp1000(benchmark::State& state) {
  const auto& q = tausend();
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

}  // namespace
