// The search index over 100,000 chunks: a full-text query, the vector
// ranking alone, and the hybrid query (question embedded by the scripted
// model server on 127.0.0.1, both rankings fused, texts fetched). Each
// query is one repetition, so the aggregates give median and p95 per query.
//
// 20,000 documents of five chunks; a chunk holds 120 words (common German
// words beside a vocabulary of 20,000 rarer ones) and a vector of 384
// float32 components (FENDREL_BENCH_DIM changes the dimension).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository_chunks.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/rag/index.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

constexpr int DOKUMENTE = 20000;
constexpr int JE_DOKUMENT = 5;
constexpr int WOERTER_JE_CHUNK = 120;

int dimension() {
  const char* d = std::getenv("FENDREL_BENCH_DIM");
  return d && std::atoi(d) > 0 ? std::atoi(d) : 384;
}

const char* const HAEUFIG[] = {"Rechnung", "Betrag", "Summe", "Netto", "Brutto", "Umsatzsteuer", "Datum", "Kunde",
                               "Artikel", "Menge", "Preis", "Zahlung", "Überweisung", "Konto", "Straße", "Lieferung",
                               "Bestellung", "Gesamt", "Rabatt", "Versand", "und", "der", "die", "das", "mit", "für"};

const char* const FRAGEN[] = {"Wie hoch war die Stromrechnung im März?", "Druckerpatrone Toner schwarz",
                              "Versicherungspolice Kfz Beitrag", "Wann kam die Lieferung der Bestellung?",
                              "wort1234 wort777", "Rabatt auf den Versand"};

struct Bestand {
  test::TempDir dir;
  db::Connection conn;
  test::FakeOllama fake;
  std::unique_ptr<llm::OllamaClient> client;
  std::size_t frage = 0;

  Bestand() : conn(db::connect(dir / "fendrel.sqlite")) {
    fendrel::migrationsdienste::migrate(conn);
    const int dim = dimension();
    std::mt19937 zufall(7);
    std::uniform_real_distribution<double> komponente(-1.0, 1.0);
    auto wort = [&] {
      if (zufall() % 3 == 0) return std::string(HAEUFIG[zufall() % std::size(HAEUFIG)]);
      return "wort" + std::to_string(zufall() % 20000);
    };
    conn.begin();
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime) VALUES "
        "(?, ?, ?, ?, '/q', 1, '2024-01-01')");
    std::vector<double> v(static_cast<std::size_t>(dim));
    for (int d = 1; d <= DOKUMENTE; ++d) {
      dok.reset();
      std::string name = "beleg_" + std::to_string(d) + ".pdf";
      dok.bind_all({d, "sha" + std::to_string(d), name, "dokumente/" + name});
      while (dok.step()) {
      }
      std::vector<db::NeuerChunk> chunks;
      for (int s = 0; s < JE_DOKUMENT; ++s) {
        std::string text;
        for (int w = 0; w < WOERTER_JE_CHUNK; ++w) text += wort() + (w % 12 == 11 ? "\n" : " ");
        for (auto& x : v) x = komponente(zufall);
        chunks.push_back({s, text, rag::vektor_bytes(v)});
      }
      db::replace_chunks(conn, d, chunks);
    }
    conn.commit();
    conn.execute("ANALYZE");

    test::FakeModel modell;
    modell.name = "embeddinggemma:latest";
    modell.capabilities = {"embedding"};
    modell.embedding_length = dim;
    fake.add_model(modell);
    fake.start();
    llm::ClientOptions o;
    o.base_url = fake.base_url();
    o.embedding_model = "embeddinggemma";
    client = std::make_unique<llm::OllamaClient>(o);
    // The vectors are stacked once; queries then reuse them.
    rag::search(conn, client.get(), FRAGEN[0]);
  }

  const char* naechste_frage() { return FRAGEN[frage++ % std::size(FRAGEN)]; }
};

Bestand& bestand() {
  static auto b = std::make_unique<Bestand>();
  return *b;
}

double p95(const std::vector<double>& werte) {
  auto w = werte;
  std::sort(w.begin(), w.end());
  return w.empty() ? 0 : w[static_cast<std::size_t>(0.95 * static_cast<double>(w.size() - 1))];
}

void VolltextAnfrage(benchmark::State& state) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) n = rag::search(b.conn, nullptr, b.naechste_frage()).size();
  state.counters["treffer"] = static_cast<double>(n);
}
BENCHMARK(VolltextAnfrage)
    ->Iterations(1)
    ->Repetitions(120)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// One rare word of eight characters (its head matches a hundred other words)
// and one word found in most chunks, each straight through the full-text
// query of the search, and each beside SQLite ranking every match itself
// (`ORDER BY rank LIMIT`, what the search answers must equal).
void volltext(benchmark::State& state, const char* wort) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) n = db::fts_search(b.conn, wort, 18).size();
  state.counters["treffer"] = static_cast<double>(n);
}

void volltext_sqlite(benchmark::State& state, const char* ausdruck) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) {
    n = b.conn.query("SELECT rowid, rank FROM chunks_fts WHERE chunks_fts MATCH ? ORDER BY rank LIMIT 18", {ausdruck})
            .size();
  }
  state.counters["treffer"] = static_cast<double>(n);
}

// The words again, but each time after a write elsewhere in the database:
// what a search kept from the last question is of no use then.
void volltext_nach_aenderung(benchmark::State& state, const char* wort) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.conn.execute("UPDATE documents SET file_mtime = file_mtime WHERE id = 1");
    b.conn.commit();
    state.ResumeTiming();
    n = db::fts_search(b.conn, wort, 18).size();
  }
  state.counters["treffer"] = static_cast<double>(n);
}

// The common word after new chunks: the first document's chunks written
// again (same texts and vectors, new rowids), so the index itself changed
// and its matches are walked again.
void VolltextHaeufigesWortNachNeuenChunks(benchmark::State& state) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<db::NeuerChunk> chunks;
    for (const auto& r : b.conn.query("SELECT seq, text, embedding FROM chunks WHERE document_id = 1 ORDER BY seq")) {
      chunks.push_back({r[0].as_int(), r[1].as_text(), r[2].bytes()});
    }
    db::replace_chunks(b.conn, 1, chunks);
    b.conn.commit();
    state.ResumeTiming();
    n = db::fts_search(b.conn, "Umsatzsteuer", 18).size();
  }
  state.counters["treffer"] = static_cast<double>(n);
}

void VolltextSeltenesWort(benchmark::State& state) { volltext(state, "wort1234"); }
void VolltextSeltenesWortNachAenderung(benchmark::State& state) { volltext_nach_aenderung(state, "wort1234"); }
void VolltextSeltenesWortSqlite(benchmark::State& state) { volltext_sqlite(state, "\"wort1234\""); }
void VolltextHaeufigesWort(benchmark::State& state) { volltext(state, "Umsatzsteuer"); }
void VolltextHaeufigesWortSqlite(benchmark::State& state) { volltext_sqlite(state, "\"umsatzsteuer\""); }
void VolltextHaeufigesWortNachAenderung(benchmark::State& state) { volltext_nach_aenderung(state, "Umsatzsteuer"); }
BENCHMARK(VolltextSeltenesWort)
    ->Iterations(1)
    ->Repetitions(60)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextSeltenesWortNachAenderung)
    ->Iterations(1)
    ->Repetitions(60)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextSeltenesWortSqlite)
    ->Iterations(1)
    ->Repetitions(60)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextHaeufigesWort)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextHaeufigesWortNachAenderung)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextHaeufigesWortNachNeuenChunks)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(VolltextHaeufigesWortSqlite)
    ->Iterations(1)
    ->Repetitions(30)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void VektorRangfolge(benchmark::State& state) {
  auto& b = bestand();
  std::mt19937 zufall(11);
  std::uniform_real_distribution<double> komponente(-1.0, 1.0);
  std::vector<double> q(static_cast<std::size_t>(dimension()));
  for (auto& x : q) x = komponente(zufall);
  for (auto _ : state) benchmark::DoNotOptimize(rag::detail::vektor_rangfolge(b.conn, q, 18));
}
BENCHMARK(VektorRangfolge)
    ->Iterations(1)
    ->Repetitions(120)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void HybridAnfrage(benchmark::State& state) {
  auto& b = bestand();
  std::size_t n = 0;
  for (auto _ : state) n = rag::search(b.conn, b.client.get(), b.naechste_frage()).size();
  state.counters["treffer"] = static_cast<double>(n);
}
BENCHMARK(HybridAnfrage)
    ->Iterations(1)
    ->Repetitions(120)
    ->ComputeStatistics("p95", p95)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace
