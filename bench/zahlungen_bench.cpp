// Payments over a generated stock: the candidates of one booking among
// 10,000 open invoices (with the stock loaded once, as an import does), the
// loading of that stock, and the whole matching after importing 1,000
// bookings (items per second = bookings per second), and the daily payment
// run after a restart: its rest care over the whole stock against the same
// run finding its inputs unchanged.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/finance/bankabgleich.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungslauf.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

std::string nummer(int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "RE-2026-%05d", i);
  return buf;
}

struct Bestand {
  test::TempDir dir;
  db::Connection conn;
  config::Settings settings;
  // `rechnungen` open outgoing invoices RE-2026-<i> of customers "Kunde <i % 500>";
  // `buchungen` credits, each paying one invoice by its number.
  Bestand(int rechnungen, int buchungen) : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    conn.begin();
    conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE89370400440532013000', 'B', 'G')");
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, ?, 1000, '2026-01-01', 'PROCESSED')");
    auto ex = conn.prepare(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, invoice_number, customer, "
        "gross_amount_cents) VALUES (?, 'OUTGOING_INVOICE', 0.9, ?, ?, ?, ?)");
    for (int i = 1; i <= rechnungen; ++i) {
      const std::string n = std::to_string(i);
      dok.bind_all({i, "sha" + n, n + ".pdf", "d/" + n + ".pdf", "/q/" + n + ".pdf"}).step();
      dok.reset();
      ex.bind_all({i, "2026-03-01", nummer(i), "Kunde " + std::to_string(i % 500), 1000 + i}).step();
      ex.reset();
    }
    conn.commit();
    neue_buchungen(buchungen);
  }
  std::vector<std::int64_t> neue_buchungen(int n, int ab = 1) {
    std::vector<std::int64_t> ids;
    conn.begin();
    auto b = conn.prepare(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zweck, gegenpartei, zeilen_hash) VALUES "
        "(1, '2026-03-10', ?, ?, ?, ?)");
    for (int i = ab; i < ab + n; ++i) {
      b.bind_all({1000 + i, "Rechnung " + nummer(i), "Kunde " + std::to_string(i % 500),
                  "h" + std::to_string(i)})
          .step();
      b.reset();
      ids.push_back(conn.last_insert_rowid());
    }
    conn.commit();
    return ids;
  }
};

void BM_KandidatenEinerBuchung(benchmark::State& state) {
  Bestand b(10000, 1);
  zahlungen::Bestand stock(b.conn, b.settings);
  const auto id = b.conn.scalar("SELECT MAX(id) FROM buchungen").as_int();
  for (auto _ : state) benchmark::DoNotOptimize(zahlungen::kandidaten(b.conn, b.settings, id, &stock));
}
BENCHMARK(BM_KandidatenEinerBuchung)->Unit(benchmark::kMillisecond);

void BM_BestandLaden(benchmark::State& state) {
  Bestand b(10000, 0);
  for (auto _ : state) benchmark::DoNotOptimize(zahlungen::Bestand(b.conn, b.settings));
}
BENCHMARK(BM_BestandLaden)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AbgleichNachImport(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto b = std::make_unique<Bestand>(n, 0);
    const auto ids = b->neue_buchungen(n);
    state.ResumeTiming();
    // the matching alone, without the documents' after-effects
    auto r = bankabgleich::nach_buchungen(b->conn, b->settings, zahlungen::Folgen{}, ids);
    state.PauseTiming();
    const bool alle = r["zugeordnet"].get<std::int64_t>() == n;
    b.reset();
    state.ResumeTiming();
    if (!alle) state.SkipWithError("not every booking matched");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AbgleichNachImport)->Arg(1000)->Unit(benchmark::kSecond)->Iterations(1);

// Arg 0: the run's work as every start did it (the reference); arg 1: the
// start after a run with nothing changed since.
void BM_ZahlungslaufNachNeustart(benchmark::State& state) {
  Bestand b(10000, 5000);
  b.settings.data_dir = b.dir.path();
  const auto tag = zahlungen::heute();
  auto arbeit = [&] { return zahlungslauf::ruhe_pflegen(b.conn, b.settings, tag); };
  zahlungslauf::wenn_geaendert(b.conn, b.settings, arbeit, tag);
  for (auto _ : state) {
    if (state.range(0) == 0) benchmark::DoNotOptimize(arbeit());
    else benchmark::DoNotOptimize(zahlungslauf::wenn_geaendert(b.conn, b.settings, arbeit, tag));
  }
  state.SetLabel(state.range(0) == 0 ? "the work (reference)" : "inputs unchanged");
}
BENCHMARK(BM_ZahlungslaufNachNeustart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
