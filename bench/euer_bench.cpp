// The EÜR overview of one year over a generated stock of 20,000 documents
// and 50,000 bookings (bench/euerdaten.hpp), in process. The same stock split
// between two sender profiles (a firm and a small business, each with its
// own account, the outgoing invoices issued by either) gives the EÜR and the
// VAT report of one profile at a time.
#include <benchmark/benchmark.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/reports/berichtsdaten.hpp"
#include "fendrel/reports/euer.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"
#include "euerdaten.hpp"

namespace {

using namespace fendrel;

struct Bestand {
  test::TempDir dir;
  db::Connection conn;
  config::Settings settings;
  Bestand(int belege, int buchungen, bool zwei_profile = false) : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    settings.data_dir = dir.path();
    settings.profil.set_steuerstatus("regelbesteuerung");
    if (zwei_profile) test::zwei_absenderprofile(settings);
    benchdaten::euer_bestand(conn, belege, buchungen, zwei_profile);
  }
};

void BM_EuerUebersicht(benchmark::State& state) {
  Bestand bestand(20000, 50000);
  for (auto _ : state) {
    auto b = euer::bericht(bestand.conn, 2026, &bestand.settings);
    benchmark::DoNotOptimize(b.ueberschuss_cents());
  }
}
BENCHMARK(BM_EuerUebersicht)->Unit(benchmark::kMillisecond)->Iterations(3);

// Argument 0: the firm (the default profile), 1: the small business.
const char* PROFIL[] = {"firma", "klein"};

void BM_EuerJeProfil(benchmark::State& state) {
  Bestand bestand(20000, 50000, true);
  const auto wahl = geschaeft::waehlen(bestand.settings, PROFIL[state.range(0)]);
  for (auto _ : state) {
    auto b = euer::bericht(bestand.conn, 2026, &bestand.settings, &wahl);
    benchmark::DoNotOptimize(b.ueberschuss_cents());
  }
}
BENCHMARK(BM_EuerJeProfil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UstBerichtJeProfil(benchmark::State& state) {
  Bestand bestand(20000, 50000, true);
  const auto wahl = geschaeft::waehlen(bestand.settings, PROFIL[state.range(0)]);
  for (auto _ : state) {
    auto d = berichtsdaten::daten(bestand.conn, bestand.settings, "umsatzsteuer.md", "2026", "2026-12-31", {}, {},
                                  wahl);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UstBerichtJeProfil)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same VAT figures of one business alone, for comparison.
void BM_UstBericht(benchmark::State& state) {
  Bestand bestand(20000, 50000);
  for (auto _ : state) {
    auto d = berichtsdaten::daten(bestand.conn, bestand.settings, "umsatzsteuer.md", "2026", "2026-12-31");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_UstBericht)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
