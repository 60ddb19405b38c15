// Our reading against the bare tools on the same inputs, side by side:
// text layers of 200 generated PDFs (ours vs pdftotext) and recognition of
// 20 rendered pages (ours vs the tesseract command).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/ocr/router.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

// Generates the PDFs and page images once and runs two pairs of benchmarks over them, each pair
// reading the same list of files. The first benchmark to ask for the inputs builds them, before
// its timed loop starts, and the later ones reuse them. One iteration goes through a whole list,
// and the item count turns the time into files per second.
struct Eingaben {
  test::TempDir dir;
  std::vector<std::filesystem::path> pdfs;
  std::vector<std::filesystem::path> seiten;
  Eingaben() {
    // The level holds for the whole process, so it also keeps lesser log messages out of the timed
    // runs.
    spdlog::set_level(spdlog::level::warn);
    for (int i = 0; i < 200; ++i) {
      std::vector<std::vector<std::string>> inhalt;
      // One, two or three pages in turn, 399 pages over the 200 files.
      for (int s = 0; s < 1 + i % 3; ++s) {
        std::vector<std::string> zeilen;
        for (int z = 0; z < 40; ++z)
          zeilen.push_back("Rechnung " + std::to_string(i) + " Position " + std::to_string(z) +
                           " Einzelpreis 12,50 EUR Menge 3 Summe 37,50 EUR");
        inhalt.push_back(zeilen);
      }
      pdfs.push_back(dir / ("r" + std::to_string(i) + ".pdf"));
      test::pdf_mit_text(pdfs.back(), inhalt);
    }
    for (int i = 0; i < 20; ++i) {
      seiten.push_back(dir / ("s" + std::to_string(i) + ".png"));
      test::png_seite(seiten.back(),
                      {"Rechnung Nr. " + std::to_string(4700 + i), "Datum 15.03.2026",
                       "Beratung und Umsetzung 100,00 EUR", "Umsatzsteuer 19 % 19,00 EUR",
                       "Gesamtbetrag 119,00 EUR", "Zahlbar innerhalb von 14 Tagen ohne Abzug"});
    }
  }
};

// The static is built on the first call and lives until the program ends, so its temporary folder
// outlasts the benchmarks.
Eingaben& eingaben() {
  static Eingaben e;
  return e;
}

void TextLayer_Ours(benchmark::State& state) {
  auto& e = eingaben();
  for (auto _ : state)
    for (const auto& p : e.pdfs)
      benchmark::DoNotOptimize(ocr::extract_text(p, config::Settings{}).text.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e.pdfs.size()));
}

// The dash sends the text to standard output, where it is captured instead of written to a file.
// Each PDF starts a process of its own, and that start is part of the measured time.
void TextLayer_Pdftotext(benchmark::State& state) {
  auto& e = eingaben();
  for (auto _ : state)
    for (const auto& p : e.pdfs)
      benchmark::DoNotOptimize(
          ocr::programm_ausfuehren("pdftotext", {p.string(), "-"}, std::chrono::seconds(60))
              .out.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e.pdfs.size()));
}

// Images go through the same extract_text entry as the PDFs, with default settings.
void Ocr_Ours(benchmark::State& state) {
  auto& e = eingaben();
  for (auto _ : state)
    for (const auto& p : e.seiten)
      benchmark::DoNotOptimize(ocr::extract_text(p, config::Settings{}).text.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e.seiten.size()));
}

// Each page starts a new process, which has to load the three language models again.
void Ocr_TesseractCommand(benchmark::State& state) {
  auto& e = eingaben();
  for (auto _ : state)
    for (const auto& p : e.seiten)
      benchmark::DoNotOptimize(ocr::programm_ausfuehren("tesseract",
                                                        {p.string(), "stdout", "-l", "deu+eng+pol"},
                                                        std::chrono::seconds(120))
                                   .out.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(e.seiten.size()));
}

// Wall-clock time is needed because work done in child processes does not show in the benchmark
// thread's CPU time.
BENCHMARK(TextLayer_Ours)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(TextLayer_Pdftotext)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(Ocr_Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Ocr_TesseractCommand)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
