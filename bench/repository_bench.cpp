// The paths every page view runs over 100,000 generated documents: the
// document list with two filters, a search with three words, the counts;
// each on a database at schema version 73 (before the search index and the
// partial indexes of step 074) and at the current version (argument 74).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "belegdaten.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

// Builds up to two SQLite stocks of generated documents and times the repository's list, search
// and count queries on them. The benchmarks get their stock from one shared map, which builds it
// on first request, outside the timed loop, and keeps it for the rest of the process. Both stocks
// are filled by the same code from the same random seed at schema 73, so they differ by the later
// migration and not by their rows. The version is a benchmark argument, but its position varies:
// two benchmarks read it from the second argument, the others from the first.
constexpr int ANZAHL = 100000;

using benchdaten::LIEFERANTEN;
using benchdaten::WOERTER;

// The connection is declared after the folder, so it is opened in an existing folder and closed
// before that folder goes.
struct Datenbank {
  test::TempDir dir;
  db::Connection conn;
  explicit Datenbank(int version) : conn(db::connect(dir / "fendrel.sqlite")) {
    // Filled at version 73 and migrated afterwards, as an existing stock is.
    fendrel::migrationsdienste::migrate(conn, 73);
    std::mt19937 zufall(42);
    // Gives 0 to n - 1, so n must be above zero and, where it picks from an array, no larger than
    // the array.
    auto wahl = [&](int n) { return static_cast<int>(zufall() % static_cast<unsigned>(n)); };
    // One transaction spans all inserts; otherwise SQLite would commit after each row and the
    // filling would take far longer.
    conn.begin();
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "workflow_status, datei_art, ocr_text, kategorie) VALUES (?, ?, ?, ?, ?, 1000, '2024-01-01', ?, ?, ?, ?, ?)");
    auto ext = conn.prepare(
        "INSERT INTO extractions (id, document_id, document_type, confidence, document_date, supplier, customer, "
        "invoice_number, gross_amount_cents, vat_rate) VALUES (?, ?, ?, 0.9, ?, ?, ?, ?, ?, '19')");
    auto pos = conn.prepare(
        "INSERT INTO line_items (extraction_id, position, description, net_amount_cents, vat_rate) VALUES (?, ?, ?, ?, "
        "'19')");
    // Repeated entries set the weights: PROCESSED fills three of six slots, so about half the
    // documents get it. The number passed to wahl below must follow the array length if an entry
    // is added.
    const char* status[] = {"PROCESSED", "PROCESSED", "PROCESSED", "NEEDS_REVIEW", "PENDING", "FAILED"};
    const char* workflow[] = {"OPEN", "OPEN", "PAID", "DONE"};
    const char* arten[] = {"dokument", "dokument", "scan", "foto"};
    const char* typen[] = {"INCOMING_INVOICE", "INCOMING_INVOICE", "RECEIPT", "OUTGOING_INVOICE", "OTHER"};
    for (int i = 1; i <= ANZAHL; ++i) {
      int jahr = 2020 + wahl(6);
      std::string datum = std::to_string(jahr) + "-" + (wahl(9) < 9 ? "0" : "") + std::to_string(1 + wahl(9)) + "-1" +
                          std::to_string(wahl(10));
      std::string text;
      // A line break follows every ninth word, so 60 words give six full lines and six words on a
      // seventh, which the number below completes.
      for (int w = 0; w < 60; ++w) text += std::string(WOERTER[wahl(28)]) + (w % 9 == 8 ? "\n" : " ");
      text += std::to_string(wahl(100000));
      std::string name = "beleg_" + std::to_string(i) + ".pdf";
      // The prepared statement is reused for each document; SQLite refuses new bindings on a
      // statement that has been stepped and not reset.
      dok.reset();
      // The draws stand in a braced list, which C++ evaluates from left to right, so their order
      // is fixed.
      dok.bind_all({i, "sha" + std::to_string(i), name, std::to_string(jahr) + "/" + name, "/quelle/" + name,
                    status[wahl(6)], workflow[wahl(4)], arten[wahl(4)], text,
                    wahl(10) == 0 ? db::Wert("UNTERLAGE") : db::Wert()});
      while (dok.step()) {
      }
      if (wahl(20) == 0) continue;  // some documents have no extraction yet
      ext.reset();
      // The extraction takes the document's number as its own id, which lets the line items below
      // refer to it as i without reading an id back.
      ext.bind_all({i, i, typen[wahl(5)], datum, LIEFERANTEN[wahl(10)], wahl(3) == 0 ? db::Wert("Kunde AG") : db::Wert(),
                    "RE-" + std::to_string(i), wahl(50000)});
      while (ext.step()) {
      }
      for (int p = 1; p <= wahl(3); ++p) {
        pos.reset();
        pos.bind_all({i, p, WOERTER[wahl(28)], wahl(10000)});
        while (pos.step()) {
        }
      }
    }
    conn.commit();
    // Without a target the migration goes to the newest step, so 74 selects "current" and is not
    // passed on as a number.
    if (version > 73) fendrel::migrationsdienste::migrate(conn);
    // No ANALYZE: the program never runs it, so the plans must be good without statistics.
  }
};

// An entry is empty until its version is first asked for. References stay valid when another
// version is added, because std::map does not move its elements.
Datenbank& daten(std::int64_t version) {
  static std::map<std::int64_t, std::unique_ptr<Datenbank>> dbs;
  auto& d = dbs[version];
  if (!d) d = std::make_unique<Datenbank>(static_cast<int>(version));
  return *d;
}

void ListeMitZweiFiltern(benchmark::State& state) {
  auto& conn = daten(state.range(1)).conn;
  std::size_t n = 0;
  for (auto _ : state) {
    db::Filter f;
    f.status = "PROCESSED";
    f.year = 2024;
    // Argument 0 leaves the filter's default limit untouched; 100 asks for one page of rows.
    if (state.range(0) > 0) f.limit = static_cast<int>(state.range(0));
    n = db::list_documents(conn, f).size();
  }
  // The row count goes out with the time, so the two schema versions can be checked for equal
  // results.
  state.counters["zeilen"] = static_cast<double>(n);
}
BENCHMARK(ListeMitZweiFiltern)
    ->Args({0, 73})
    ->Args({100, 73})
    ->Args({0, 74})
    ->Args({100, 74})
    ->Unit(benchmark::kMillisecond);

void SucheMitDreiWoertern(benchmark::State& state) {
  auto& conn = daten(state.range(0)).conn;
  std::size_t n = 0;
  for (auto _ : state) {
    db::Filter f;
    f.search = "Müller Toner Überweisung";
    f.limit = 100;
    n = db::list_documents(conn, f).size();
  }
  state.counters["zeilen"] = static_cast<double>(n);
}
BENCHMARK(SucheMitDreiWoertern)->Arg(73)->Arg(74)->Unit(benchmark::kMillisecond);

void SucheOhneTreffer(benchmark::State& state) {
  auto& conn = daten(state.range(0)).conn;
  for (auto _ : state) {
    db::Filter f;
    f.search = "Druckerpatrone Quittung Tankstelle";  // nothing matches: the split search runs too
    // The result is not used otherwise, so DoNotOptimize keeps the compiler from dropping the
    // work.
    benchmark::DoNotOptimize(db::list_documents(conn, f).size());
  }
}
BENCHMARK(SucheOhneTreffer)->Arg(73)->Arg(74)->Unit(benchmark::kMillisecond);

// One iteration runs all four counts, so the reported time is their sum; Zaehlung splits it up.
void Zaehlungen(benchmark::State& state) {
  auto& conn = daten(state.range(0)).conn;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::status_counts(conn));
    benchmark::DoNotOptimize(db::workflow_counts(conn));
    benchmark::DoNotOptimize(db::arten_mit_zahl(conn));
    benchmark::DoNotOptimize(db::unklar_zaehlung(conn));
  }
}
BENCHMARK(Zaehlungen)->Arg(73)->Arg(74)->Unit(benchmark::kMillisecond);

// Each count on its own: status, business state, file kinds, unplaceable.
void Zaehlung(benchmark::State& state) {
  auto& conn = daten(state.range(1)).conn;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(db::status_counts(conn)); break;
      case 1: benchmark::DoNotOptimize(db::workflow_counts(conn)); break;
      case 2: benchmark::DoNotOptimize(db::arten_mit_zahl(conn)); break;
      default: benchmark::DoNotOptimize(db::unklar_zaehlung(conn)); break;
    }
  }
}
// Four counts times two versions give eight runs; 3 reaches unklar_zaehlung through the default
// branch.
BENCHMARK(Zaehlung)->ArgsProduct({{0, 1, 2, 3}, {73, 74}})->Unit(benchmark::kMillisecond);

}  // namespace
