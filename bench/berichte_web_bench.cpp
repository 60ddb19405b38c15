// The EÜR and the VAT report through the real server over the generated
// stock of 20,000 documents and 50,000 bookings (bench/euerdaten.hpp): the
// EÜR of each of two sender profiles (the firm and the small business,
// issued corrections and payment dates by hand among them), the VAT report
// of the firm, and the EÜR overview of a stock with one profile. Each route
// is asked 10 times on a warm server; p50 and p95 of the answer time are
// counters.
//
// With FENDREL_BENCH_ANTWORTEN=<folder> every route's body is also written
// there (one file per route), so that two builds can be compared byte
// for byte.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "euerdaten.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

using namespace fendrel;
using Uhr = std::chrono::steady_clock;

namespace {

// A data folder with the stock, made once per program run and kind.
struct Ordner {
  test::TempDir dir;
  std::filesystem::path dd = dir.path() / "daten";
  explicit Ordner(bool zwei_profile) {
    config::Settings s;
    s.data_dir = dd;
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    s.profil.set_steuerstatus("regelbesteuerung");
    if (zwei_profile) test::zwei_absenderprofile(s);
    s.ensure_dirs();
    config::save_settings(s);
    auto conn = db::connect(s.db_path());
    migrationsdienste::migrate(conn);
    benchdaten::euer_bestand(conn, 20000, 50000, zwei_profile, zwei_profile);
  }
};

Ordner& ordner(bool zwei_profile) {
  static Ordner zwei(true), eins(false);
  return zwei_profile ? zwei : eins;
}

double quantil(std::vector<double> werte, double q) {
  std::sort(werte.begin(), werte.end());
  return werte[static_cast<std::size_t>(q * static_cast<double>(werte.size() - 1))];
}

void messen(benchmark::State& state, bool zwei_profile, const std::string& pfad) {
  auto& o = ordner(zwei_profile);
  auto app = web::create_app(o.dd, web::Ordner{o.dd / "static", o.dd / "lizenzen"});
  web::HttpServer server([&](web::Request& q) { return app->bearbeiten(q); });
  if (!server.binden("127.0.0.1", 0)) throw std::runtime_error("binden");
  std::thread faden([&] { server.bedienen(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + pfad;
  auto erste = test::http_get(url);  // migration check and caches warm
  if (erste.status != 200) throw std::runtime_error(pfad + ": " + std::to_string(erste.status) + " " + erste.body);
  if (const char* ablage = std::getenv("FENDREL_BENCH_ANTWORTEN")) {
    std::filesystem::create_directories(ablage);
    std::string datei = pfad.substr(5);  // the path without "/api/" as the file's name
    for (auto& c : datei)
      if (c == '/' || c == '?' || c == '&' || c == '=') c = '_';
    std::ofstream(std::filesystem::path(ablage) / (datei + ".json"), std::ios::binary) << erste.body;
  }
  std::vector<double> zeiten;
  for (auto _ : state) {
    zeiten.clear();
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Uhr::now();
      const auto r = test::http_get(url);
      zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t0).count());
      if (r.status != 200) throw std::runtime_error("status " + std::to_string(r.status));
    }
  }
  server.stoppen();
  faden.join();
  state.counters["p50_ms"] = quantil(zeiten, 0.50);
  state.counters["p95_ms"] = quantil(zeiten, 0.95);
}

}  // namespace

static void BM_EuerJeProfil(benchmark::State& state, const char* profil) {
  messen(state, true, std::string("/api/berichte/euer?jahr=2026&profil=") + profil);
}
BENCHMARK_CAPTURE(BM_EuerJeProfil, firma, "firma")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EuerJeProfil, klein, "klein")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_UstBerichtFirma(benchmark::State& state) {
  messen(state, true, "/api/berichte/daten?name=umsatzsteuer.md&zeitraum=2026&profil=firma");
}
BENCHMARK(BM_UstBerichtFirma)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lines behind two figures of the firm's EÜR: they are summed by the
// same walk as the figures.
static void BM_EuerDahinter(benchmark::State& state, const char* schluessel) {
  messen(state, true, std::string("/api/berichte/euer/dahinter?jahr=2026&profil=firma&schluessel=") + schluessel);
}
BENCHMARK_CAPTURE(BM_EuerDahinter, einnahmen, "OUTGOING_INVOICE")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_EuerDahinter, ohne_beleg, "bank_ausgang")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

static void BM_EuerEinProfil(benchmark::State& state) { messen(state, false, "/api/berichte/euer?jahr=2026"); }
BENCHMARK(BM_EuerEinProfil)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_UstBerichtEinProfil(benchmark::State& state) {
  messen(state, false, "/api/berichte/daten?name=umsatzsteuer.md&zeitraum=2026");
}
BENCHMARK(BM_UstBerichtEinProfil)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The start page of both stocks: its payment block reads the open items.
static void BM_Uebersicht(benchmark::State& state, bool zwei_profile) {
  messen(state, zwei_profile, "/api/uebersicht");
}
BENCHMARK_CAPTURE(BM_Uebersicht, zwei_profile, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Uebersicht, ein_profil, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
