// One receipt-photo detection on a 1600 x 1200 photo: the masks alone, the
// whole detection with Tesseract's text check, and the straight rendering.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <opencv2/imgproc.hpp>

#include "fendrel/filing/belegzuschnitt.hpp"
#include "support/belegfoto.hpp"

namespace {

using namespace fendrel;

// Builds the photo on the first call and keeps it for all three benchmarks. Each calls this before
// its timed loop, so building the photo is never timed. The log level set here holds for the whole
// process from then on.
const test::Belegfoto& foto() {
  static const test::Belegfoto f = [] {
    spdlog::set_level(spdlog::level::warn);
    return test::belegfoto();
  }();
  return f;
}

void BM_Masken(benchmark::State& state) {
  const auto& f = foto();
  cv::Mat klein;
  // Both sides shrink by the same factor, 1600 / 600 = 1200 / 450 = 2.67. It is fixed here, not
  // read from the photo, so another photo size needs new numbers.
  const double faktor = 1600.0 / 600.0;
  cv::resize(f.bild, klein, cv::Size(600, 450), 0, 0, cv::INTER_AREA);
  for (auto _ : state) benchmark::DoNotOptimize(belegzuschnitt::masken_kandidaten(klein, faktor));
}
BENCHMARK(BM_Masken)->Unit(benchmark::kMillisecond);

void BM_Erkennen(benchmark::State& state) {
  const auto& f = foto();
  for (auto _ : state) {
    auto b = belegzuschnitt::erkennen(f.bild);
    // A detection without a find is reported as an error instead of a time. The call does not
    // leave the loop body, so the next line still runs.
    if (b.zustand != "fund") state.SkipWithError(("kein Fund: " + b.grund).c_str());
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_Erkennen)->Unit(benchmark::kMillisecond);

void BM_Rendern(benchmark::State& state) {
  const auto& f = foto();
  belegzuschnitt::Ecken e;
  // Takes the corners supplied with the test photo, so this time does not depend on the detection.
  for (std::size_t i = 0; i < 4; ++i) e[i] = {f.ecken[i].x, f.ecken[i].y};
  for (auto _ : state) benchmark::DoNotOptimize(belegzuschnitt::rendern(f.bild, e, 800));
}
BENCHMARK(BM_Rendern)->Unit(benchmark::kMillisecond);

}  // namespace
