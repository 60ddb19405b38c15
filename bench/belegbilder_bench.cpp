// Real till receipts (../shared/fixtures/receipts) against the bare
// `tesseract IMG - -l deu` on one thread, 16 at a time, all in one run of
// this program (the bare run first; `verhaeltnis` is a wall time over the
// bare one's):
// - Belege_Lauf: the whole processing run (intake, the read-ahead pool at
//   its default size, the instant model stand-in, the end transaction);
// - Belege_Strasse: the reading alone, as the run takes it from the pool;
// - Belege_AufrufeJeBild: each receipt read on its own, one after the
//   other, to count the Tesseract calls of every single image.
// All count the CPU of every child process: the benchmark is a subreaper,
// so children, workers and their Tesseract children are all reaped into
// RUSAGE_CHILDREN. `summen` counts the receipts whose total (from the file
// name) is in the text. The road's Tesseract is a small script first on
// PATH that notes each call and runs the real program: `aufrufe_je_bild`
// (readings and orientation detection), `ausrichtung_je_bild` (orientation
// detection alone).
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
#include <iostream>
#include <sstream>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/ocr/programmlauf.hpp"
#include "fendrel/ocr/tesseract.hpp"
#include "fendrel/ocr/vorlauf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/regex.hpp"
#include "support/fake_ollama.hpp"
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

double g_nackt_wand = 0;  // the bare run's wall time, measured first

const char* KEINE_BELEGE = "receipt fixtures absent (../shared/fixtures/receipts): nothing measured";

// A `tesseract` first on PATH (for workers) and set in this process that
// notes its arguments, one line per call, and runs the real program.
class Zaehlprogramm {
 public:
  Zaehlprogramm() {
    auto echt = ocr::auf_suchpfad("tesseract");
    util::write_atomic(dir_ / "tesseract", "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "aufrufe").string() + "'\nexec '" +
                                               (echt ? echt->string() : "tesseract") + "' \"$@\"\n");
    fs::permissions(dir_ / "tesseract", fs::perms::owner_all);
    const char* p = std::getenv("PATH");
    alter_pfad_ = p ? p : "";
    ::setenv("PATH", (dir_.path().string() + ":" + alter_pfad_).c_str(), 1);
    ocr::tesseract_programm_vorgeben(dir_ / "tesseract");
  }
  ~Zaehlprogramm() {
    ::setenv("PATH", alter_pfad_.c_str(), 1);
    ocr::tesseract_programm_zuruecksetzen();
  }
  Zaehlprogramm(const Zaehlprogramm&) = delete;
  Zaehlprogramm& operator=(const Zaehlprogramm&) = delete;

  struct Aufrufe {
    int alle = 0, ausrichtung = 0;
  };
  // Recognition calls so far (language lists and version queries are not counted).
  Aufrufe aufrufe() const {
    Aufrufe a;
    std::error_code ec;
    if (!fs::exists(dir_ / "aufrufe", ec)) return a;
    std::istringstream in(util::read_file(dir_ / "aufrufe"));
    for (std::string z; std::getline(in, z);) {
      if (z.find("--list-langs") != std::string::npos || z.find("--version") != std::string::npos) continue;
      ++a.alle;
      if (z.find("--psm 0") != std::string::npos) ++a.ausrichtung;
    }
    return a;
  }

 private:
  test::TempDir dir_;
  std::string alter_pfad_;
};

void aufrufe_zaehlen(benchmark::State& state, const Zaehlprogramm::Aufrufe& a, std::size_t bilder, double wand) {
  state.counters["aufrufe_je_bild"] = static_cast<double>(a.alle) / static_cast<double>(bilder);
  state.counters["ausrichtung_je_bild"] = static_cast<double>(a.ausrichtung) / static_cast<double>(bilder);
  if (g_nackt_wand > 0) state.counters["verhaeltnis"] = wand / g_nackt_wand;
}

// FENDREL_BENCH_ARBEITER names another worker program (an older build, to
// compare), FENDREL_BENCH_ARBEITERZAHL another pool size.
std::optional<int> arbeiter_einrichten() {
  const char* bin = std::getenv("FENDREL_TEST_BINARY_DIR");
  const char* anderes = std::getenv("FENDREL_BENCH_ARBEITER");
  ocr::arbeiterprogramm_setzen(anderes ? fs::path(anderes)
                                       : fs::path(bin ? bin : FENDREL_TEST_BINARY_DIR) / "tests" / "vorlauf_arbeiter");
  if (const char* z = std::getenv("FENDREL_BENCH_ARBEITERZAHL")) return std::atoi(z);
  return std::nullopt;
}

// The fixture receipts, or none with the benchmark marked skipped.
std::vector<fs::path> belege_oder_auslassen(benchmark::State& state) {
  auto bilder = belege();
  if (bilder.empty()) state.SkipWithError(KEINE_BELEGE);
  return bilder;
}

void Belege_Lauf(benchmark::State& state) {
  auto bilder = belege_oder_auslassen(state);
  if (bilder.empty()) return;
  spdlog::set_level(spdlog::level::warn);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto zahl = arbeiter_einrichten();
  quellumfang::OhneRuhezeit ruhe;  // the sources are copied just before the run
  test::FakeOllama modell;
  for (auto& m : test::FakeOllama::standard_models()) modell.add_model(m);
  test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = R"({"doc_type": "receipt", "direction": "incoming", "language": "de", "confidence": 0.9})";
  modell.add_rule(k);
  test::FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = R"({"document_date": null, "invoice_number": null, "supplier": null, "customer": null,
    "description": null, "net_amount": null, "vat_amount": null, "gross_amount": null, "vat_rate": null,
    "currency": "EUR", "payment_due_date": null, "payment_date": null, "iban": null, "tax_number": null,
    "company_registration_number": null, "country": "DE", "line_items": []})";
  modell.add_rule(e);
  modell.start();
  Zaehlprogramm zaehler;
  for (auto _ : state) {
    state.PauseTiming();
    test::TempDir dir;
    const fs::path quelle = dir / "quelle";
    fs::create_directories(quelle);
    for (const auto& b : bilder) fs::copy_file(b, quelle / b.filename());
    config::Settings settings;
    settings.data_dir = dir / "daten";
    fs::create_directories(settings.data_dir);
    settings.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    settings.datenschutz.set_fassung(1);
    settings.processing.set_suggest_tags(false);
    if (zahl) settings.processing.set_ocr_workers(*zahl);
    auto conn = db::connect(settings.db_path());
    migrationsdienste::migrate(conn);
    llm::ClientOptions o;
    o.base_url = modell.base_url();
    llm::OllamaClient client(o);
    const auto vorher = zaehler.aufrufe();
    state.ResumeTiming();
    const double cpu0 = kinder_cpu() + eigene_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    auto summary = pipeline::process(conn, settings, client, std::vector<fs::path>{quelle});
    const double wand = sekunden_seit(t0);
    kinder_abwarten();
    if (summary.total_handled() != static_cast<std::int64_t>(bilder.size()))
      state.SkipWithError("not every receipt was finished");
    int gefunden = 0;
    for (const auto& b : bilder) {
      auto z = conn.query_one("SELECT ocr_text FROM documents WHERE original_path LIKE '%/' || ?",
                              {b.filename().string()});
      if (z && !(*z)["ocr_text"].is_null() && summe_im_text(b, (*z)["ocr_text"].as_text())) ++gefunden;
    }
    zaehlen(state, wand, kinder_cpu() + eigene_cpu() - cpu0, bilder.size(), gefunden);
    auto nachher = zaehler.aufrufe();
    aufrufe_zaehlen(state, {nachher.alle - vorher.alle, nachher.ausrichtung - vorher.ausrichtung}, bilder.size(),
                    wand);
  }
  ocr::arbeiterprogramm_setzen(std::nullopt);
}

void Belege_Strasse(benchmark::State& state) {
  auto bilder = belege_oder_auslassen(state);
  if (bilder.empty()) return;
  spdlog::set_level(spdlog::level::warn);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto zahl = arbeiter_einrichten();
  Zaehlprogramm zaehler;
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
    aufrufe_zaehlen(state, zaehler.aufrufe(), bilder.size(), wand);
  }
  ocr::arbeiterprogramm_setzen(std::nullopt);
}

// Each receipt read on this thread, one after the other: the calls of every
// single image, printed one line per image.
void Belege_AufrufeJeBild(benchmark::State& state) {
  auto bilder = belege_oder_auslassen(state);
  if (bilder.empty()) return;
  spdlog::set_level(spdlog::level::warn);
  Zaehlprogramm zaehler;
  test::TempDir dir;
  config::Settings settings;
  settings.data_dir = dir.path();
  for (auto _ : state) {
    int hoechstens = 0, ueber_zwei = 0, gefunden = 0;
    for (const auto& b : bilder) {
      const auto vorher = zaehler.aufrufe();
      const auto t0 = std::chrono::steady_clock::now();
      std::string text;
      try {
        text = ocr::lies_datei(b.string(), settings).text;
      } catch (const std::exception& e) {
        text.clear();
      }
      const double sek = sekunden_seit(t0);
      const auto nachher = zaehler.aufrufe();
      const int n = nachher.alle - vorher.alle;
      const bool da = summe_im_text(b, text);
      hoechstens = std::max(hoechstens, n);
      ueber_zwei += n > 2 ? 1 : 0;
      gefunden += da ? 1 : 0;
      std::cerr << "  " << b.filename().string() << ": " << n << " calls (" << nachher.ausrichtung - vorher.ausrichtung
                << " orientation), " << sek << " s, total " << (da ? "found" : "missing") << "\n";
    }
    state.counters["hoechstens_aufrufe"] = hoechstens;
    state.counters["bilder_ueber_2_aufrufe"] = ueber_zwei;
    state.counters["summen"] = gefunden;
    state.counters["bilder"] = static_cast<double>(bilder.size());
  }
}

void Belege_TesseractNackt16(benchmark::State& state) {
  auto bilder = belege_oder_auslassen(state);
  if (bilder.empty()) return;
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
    g_nackt_wand = wand;
  }
}

// The bare run first: the others' ratios are taken against it.
BENCHMARK(Belege_TesseractNackt16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Belege_Lauf)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Belege_Strasse)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(Belege_AufrufeJeBild)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
