// Real till receipts (../shared/fixtures/receipts): the road's reading (the
// read-ahead pool at its default size) against the bare `tesseract IMG - -l
// deu` on one thread, 16 at a time. Both count the CPU of every child
// process: the benchmark is a subreaper, so children, workers and their
// Tesseract children are all reaped into RUSAGE_CHILDREN. `summen` counts
// the receipts whose total (from the file name) is in the text.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/util/regex.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;
namespace fs = std::filesystem;

std::vector<fs::path> belege() {
  std::vector<fs::path> out;
  for (const char* teil : {"cropped", "uncropped"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(FENDREL_FIXTURES_DIR) / "receipts" / teil, ec))
      if (e.path().extension() == ".jpg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool summe_im_text(const fs::path& bild, const std::string& text) {
  const std::string stamm = bild.stem().string();
  const long cent = std::stol(stamm.substr(stamm.rfind('_') + 1));
  const std::string rest = (cent % 100 < 10 ? "0" : "") + std::to_string(cent % 100);
  return util::Regex("(?<![0-9])" + std::to_string(cent / 100) + " ?[,.] ?" + rest + "(?![0-9])")
      .search(text)
      .has_value();
}

double kinder_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double eigene_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Waits until every child has been reaped (the pool reaps its workers in
// the background), so that their CPU is counted.
void kinder_abwarten() {
  for (int i = 0; i < 500; ++i) {
    int st = 0;
    pid_t r = ::waitpid(-1, &st, WNOHANG);
    if (r < 0 && errno == ECHILD) return;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

double sekunden_seit(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void zaehlen(benchmark::State& state, double wand, double cpu, std::size_t bilder, int gefunden) {
  state.counters["wand_s"] = wand;
  state.counters["cpu_s_je_bild"] = cpu / static_cast<double>(bilder);
  state.counters["summen"] = gefunden;
  state.counters["bilder"] = static_cast<double>(bilder);
}

void Belege_Strasse(benchmark::State& state) {
  auto bilder = belege();
  if (bilder.empty()) {
    state.SkipWithError("receipt fixtures absent");
    return;
  }
  spdlog::set_level(spdlog::level::warn);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // FENDREL_BENCH_ARBEITER names another worker program (an older build, to
  // compare), FENDREL_BENCH_ARBEITERZAHL another pool size.
  const char* bin = std::getenv("FENDREL_TEST_BINARY_DIR");
  const char* anderes = std::getenv("FENDREL_BENCH_ARBEITER");
  ocr::arbeiterprogramm_setzen(anderes ? fs::path(anderes)
                                       : fs::path(bin ? bin : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
  std::optional<int> zahl;
  if (const char* z = std::getenv("FENDREL_BENCH_ARBEITERZAHL")) zahl = std::atoi(z);
  test::TempDir dir;
  config::Settings settings;
  settings.data_dir = dir.path();
  std::vector<db::Zeile> rows;
  std::int64_t id = 0;
  for (const auto& b : bilder)
    rows.emplace_back(std::vector<std::string>{"id", "stored_path", "ocr_text"},
                      std::vector<db::Wert>{db::Wert(++id), db::Wert(b.string()), db::Wert(std::optional<std::string>{})});
  for (auto _ : state) {
    const double cpu0 = kinder_cpu() + eigene_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    double wand = 0;
    int gefunden = 0;
    {
      ocr::Vorlauf v(rows, settings, zahl);
      std::size_t i = 0;
      while (auto d = v.naechster()) {
        if (d->ocr && summe_im_text(bilder[i], d->ocr->text)) ++gefunden;
        ++i;
      }
      wand = sekunden_seit(t0);
    }
    kinder_abwarten();
    zaehlen(state, wand, kinder_cpu() + eigene_cpu() - cpu0, bilder.size(), gefunden);
  }
  ocr::arbeiterprogramm_setzen(std::nullopt);
}

void Belege_TesseractNackt16(benchmark::State& state) {
  auto bilder = belege();
  if (bilder.empty()) {
    state.SkipWithError("receipt fixtures absent");
    return;
  }
  for (auto _ : state) {
    const double cpu0 = kinder_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<std::size_t> naechstes{0};
    std::atomic<int> gefunden{0};
    std::vector<std::thread> faeden;
    for (int t = 0; t < 16; ++t)
      faeden.emplace_back([&] {
        for (std::size_t i; (i = naechstes++) < bilder.size();) {
          auto lauf = ocr::programm_ausfuehren("tesseract", {bilder[i].string(), "-", "-l", "deu"},
                                               std::chrono::seconds(600), 256u << 20,
                                               {"OMP_THREAD_LIMIT=1"});
          if (summe_im_text(bilder[i], lauf.out)) ++gefunden;
        }
      });
    for (auto& f : faeden) f.join();
    const double wand = sekunden_seit(t0);
    kinder_abwarten();
    zaehlen(state, wand, kinder_cpu() - cpu0, bilder.size(), gefunden);
  }
}

BENCHMARK(Belege_Strasse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Belege_TesseractNackt16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
