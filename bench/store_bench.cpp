// Storing 1,000 files of 100 KB through the store, against a plain
// `sha256sum` + `cp` of the same files (one child process each, started
// through the program's own child-process helper). Both report files/s.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fendrel/core/prozess.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;

namespace {

// Compares the program's store with sha256sum and cp on one shared set of random files. The set is
// built on first use, before the timed loop, and both benchmarks only read it. Each iteration
// writes into a new temporary folder, so both sides start from an empty target.
constexpr int kDateien = 1000;
constexpr std::size_t kGroesse = 100 * 1024;

struct Quellen {
  fendrel::test::TempDir dir;
  std::vector<fs::path> dateien;
  Quellen() {
    std::mt19937_64 rng(42);
    std::string inhalt(kGroesse, '\0');
    for (int i = 0; i < kDateien; ++i) {
      // Fills the buffer eight bytes at a time; 102,400 bytes make 12,800 steps with no rest. A
      // size that is not a multiple of eight would leave the last bytes zero.
      for (std::size_t k = 0; k + 8 <= inhalt.size(); k += 8) {
        auto v = rng();
        std::memcpy(&inhalt[k], &v, 8);
      }
      fs::path p = dir / ("Beleg " + std::to_string(i) + ".pdf");
      fendrel::util::write_atomic(p, inhalt);
      dateien.push_back(p);
    }
  }
};

Quellen& quellen() {
  static Quellen q;
  return q;
}

void BM_Store(benchmark::State& state) {
  auto& q = quellen();
  for (auto _ : state) {
    fendrel::test::TempDir data;
    for (const auto& f : q.dateien) {
      // The hash is part of the measured work, as store_document expects it from the caller and
      // the other side runs sha256sum.
      std::string sha = fendrel::store::file_sha256(f);
      benchmark::DoNotOptimize(fendrel::store::store_document(data.path(), f, sha));
    }
  }
  state.SetItemsProcessed(state.iterations() * kDateien);
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kDateien), benchmark::Counter::kIsRate);
}

void BM_Sha256sumCp(benchmark::State& state) {
  using fendrel::prozess::ausfuehren;
  auto& q = quellen();
  for (auto _ : state) {
    fendrel::test::TempDir data;
    fs::path ziel = data / "dokumente" / "_eingang";
    fs::create_directories(ziel);
    for (const auto& f : q.dateien) {
      auto h = ausfuehren({"sha256sum", f.string()});
      // A SHA-256 hash is printed as 64 hex digits, so shorter output cannot hold one.
      if (h.returncode != 0 || h.stdout_text.size() < 64) state.SkipWithError("sha256sum failed");
      // The first eight digits go before the name, giving "<8 digits>_Beleg 7.pdf" for the eighth
      // file.
      auto c = ausfuehren(
          {"cp", "--preserve=mode,timestamps", f.string(),
           (ziel / (h.stdout_text.substr(0, 8) + "_" + f.filename().string())).string()});
      if (c.returncode != 0) state.SkipWithError("cp failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kDateien);
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kDateien), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Real time counts the child processes, which the CPU time of this process would not show.
BENCHMARK(BM_Sha256sumCp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
