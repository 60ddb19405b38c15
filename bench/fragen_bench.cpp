// Questions without a model: parsing the whole probe catalogue (items per
// second = questions per second), and answering sum questions over a stock
// of 100,000 documents, one repetition per answer so that the aggregates
// give median and p95 (a sum over a type and a year, and sums over a
// category, whose features are looked for in the five places). The router
// over the same stock: a question the parser answers alone, a content
// question with a model that answers at once (the route's own cost, p95),
// the open-items question (also on a connection opened and migrated for it,
// as the server answers each request) and the payment questions, the finance page's open items of the
// whole stock, and every catalogue question once per repetition (counters:
// median, p95 and slowest in milliseconds). FRAGEN_LANGSAM=n names the n
// slowest catalogue questions, FRAGEN_SQL=1 each statement over 5 ms,
// FRAGEN_ANTWORTEN=file writes the catalogue's answers, FRAGEN_FRAGE=text
// times that one question alone (FRAGEN_NEU=1 on a connection opened for
// each run, FRAGEN_JEDER=1 names each run's time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include <sqlite3.h>

#include "belegdaten.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/questions/antworten.hpp"
#include "fendrel/questions/fragen.hpp"
#include "fendrel/questions/katalog.hpp"
#include "fendrel/questions/route.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

const fragen::Datum HEUTE{std::chrono::year{2026}, std::chrono::month{10}, std::chrono::day{2}};

void BM_KatalogLesen(benchmark::State& state) {
  const std::vector<std::string> namen(std::begin(benchdaten::LIEFERANTEN), std::end(benchdaten::LIEFERANTEN));
  fragen::Umgebung u;
  u.parteien_liste = namen;
  u.heute = HEUTE;
  for (auto _ : state)
    for (const auto& p : fragen::KATALOG()) benchmark::DoNotOptimize(fragen::deute(p.frage, u));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fragen::KATALOG().size()));
}
BENCHMARK(BM_KatalogLesen)->Unit(benchmark::kMillisecond);

// FRAGEN_BESTAND=file keeps the generated stock in that file and opens it
// on the next run instead of generating it again (a profile of the answers
// alone; delete the file after a schema change).
std::filesystem::path bestandsdatei(const test::TempDir& dir) {
  const char* datei = std::getenv("FRAGEN_BESTAND");
  if (!datei || !std::filesystem::exists(datei)) return dir / "fendrel.sqlite";
  std::filesystem::copy_file(datei, dir / "fendrel.sqlite");
  return dir / "fendrel.sqlite";
}

struct Bestand {
  test::TempDir dir;
  db::Connection conn;
  explicit Bestand(int n) : conn(db::connect(bestandsdatei(dir))) {
    migrationsdienste::migrate(conn);
    if (conn.scalar("SELECT COUNT(*) FROM documents").as_int() > 0) return;
    std::mt19937 zufall(58);
    conn.begin();
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "ocr_text, nutzung) VALUES (?, ?, ?, ?, ?, 1000, '2026-01-01', 'PROCESSED', ?, 'betrieblich')");
    auto ex = conn.prepare(
        "INSERT INTO extractions (document_id, document_type, confidence, document_date, supplier, description, "
        "gross_amount_cents, currency) VALUES (?, ?, 0.9, ?, ?, ?, ?, ?)");
    const char* typen[] = {"RECEIPT", "INCOMING_INVOICE", "OUTGOING_INVOICE", "EXPENSE"};
    for (int i = 1; i <= n; ++i) {
      const std::string s = std::to_string(i);
      std::string text;
      for (int w = 0; w < 40; ++w) text += std::string(benchdaten::WOERTER[zufall() % std::size(benchdaten::WOERTER)]) + " ";
      char datum[16];
      std::snprintf(datum, sizeof datum, "%04d-%02d-%02d", 2024 + static_cast<int>(zufall() % 3),
                    1 + static_cast<int>(zufall() % 12), 1 + static_cast<int>(zufall() % 28));
      dok.bind_all({i, "sha" + s, s + ".pdf", "d/" + s + ".pdf", "/q/" + s + ".pdf", text}).step();
      dok.reset();
      ex.bind_all({i, typen[zufall() % 4], std::string(datum),
                   benchdaten::LIEFERANTEN[zufall() % std::size(benchdaten::LIEFERANTEN)],
                   benchdaten::WOERTER[zufall() % std::size(benchdaten::WOERTER)],
                   static_cast<std::int64_t>(100 + zufall() % 100000), zufall() % 10 == 0 ? "PLN" : "EUR"})
          .step();
      ex.reset();
    }
    // Payments as the bank match leaves them in a kept stock: most invoices
    // paid by a booking linked whole, one in twenty partly through a payment
    // share, one in ten still open.
    conn.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE89370400440532013000', 'B', 'G')");
    auto bu = conn.prepare(
        "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, gegenpartei, zeilen_hash, document_id, "
        "zuordnung) VALUES (1, ?, ?, 'Bank', ?, ?, ?)");
    auto an = conn.prepare("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (?, ?, ?)");
    int nr = 0;
    for (const auto& z : conn.query("SELECT document_id, document_type, gross_amount_cents, document_date FROM "
                                    "extractions WHERE document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE')")) {
      const auto doc = z[0].as_int();
      const auto brutto = z[2].as_int();
      const std::int64_t vorzeichen = z[1].as_text() == "OUTGOING_INVOICE" ? 1 : -1;
      if (doc % 10 == 0) continue;
      if (doc % 20 != 5) {
        bu.bind_all({z[3].as_text(), vorzeichen * brutto, "h" + std::to_string(++nr), doc, "auto"}).step();
        bu.reset();
      } else {
        bu.bind_all({z[3].as_text(), vorzeichen * (brutto / 2), "h" + std::to_string(++nr), db::Wert(), db::Wert()})
            .step();
        bu.reset();
        an.bind_all({conn.last_insert_rowid(), doc, brutto / 2}).step();
        an.reset();
      }
    }
    // The search index as the road keeps it after every document.
    db::suchtext_alle(conn);
    conn.commit();
    if (const char* datei = std::getenv("FRAGEN_BESTAND"))
      conn.execute("VACUUM INTO ?", {std::string(datei)});
  }
};

Bestand& bestand() {
  static Bestand b(100000);
  return b;
}

double p95(const std::vector<double>& werte) {
  auto v = werte;
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// Single runs repeated, reported as their median, p95 (and mean, spread).
void wiederholt(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Iterations(1)->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);
}
// The same with the fastest run, which tells a change from the machine's load.
void mit_schnellstem(benchmark::internal::Benchmark* b) {
  wiederholt(b);
  b->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
}

int sql_zeit(unsigned, void*, void* stmt, void* ns);

void antworten(benchmark::State& state, const char* frage) {
  auto& b = bestand();
  fragen::Umgebung u;
  u.conn = &b.conn;
  u.heute = HEUTE;
  if (std::getenv("FRAGEN_SQL")) sqlite3_trace_v2(b.conn.handle(), SQLITE_TRACE_PROFILE, sql_zeit, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(fragen::antworte(b.conn, fragen::deute(frage, u), nullptr, HEUTE));
  sqlite3_trace_v2(b.conn.handle(), 0, nullptr, nullptr);
}

void BM_SummeTypUndJahr(benchmark::State& state) { antworten(state, "Summe aller Quittungen 2026"); }
BENCHMARK(BM_SummeTypUndJahr)->Apply(wiederholt)->Repetitions(20);

void BM_SummeKategorie(benchmark::State& state) { antworten(state, "Was habe ich 2026 für Miete ausgegeben?"); }
BENCHMARK(BM_SummeKategorie)->Apply(wiederholt)->Repetitions(10);

void BM_SummeKategorieSoftware(benchmark::State& state) {
  antworten(state, "Wie viel habe ich 2026 für Software ausgegeben?");
}
BENCHMARK(BM_SummeKategorieSoftware)->Apply(wiederholt)->Repetitions(10);

// A model that answers every call at once: reads every question as a content
// question (a file question's reading as one about the bookkeeping) and
// writes a short answer; it has no embeddings.
class SofortModell : public llm::LLMClient {
 public:
  util::Json complete_structured(const std::string&, const std::string&, const llm::RecordSpec& spec) override {
    if (spec.schema.contains("properties") && spec.schema["properties"].contains("intent"))
      return util::Json{{"intent", "belege"}};
    return util::Json::parse(R"({"thema":"inhalt","operation":"liste","gegenpartei":null,"rolle":null,)"
                             R"("zahlungsrichtung":null,"von":null,"bis":null,"woerter":[],"phrase":null,)"
                             R"("nur_offene":null,"gruppierung":null,"unklar":null})");
  }
  std::string complete_text(const std::string&, const std::string&) override { return "Dazu steht nichts."; }
  std::vector<std::vector<double>> embed(const std::vector<std::string>&) override {
    throw llm::LlmError("keine Einbettungen", llm::Art::embeddings);
  }
  std::pair<bool, std::string> healthy() override { return {true, ""}; }
};

// FRAGEN_SQL=1 writes each statement of the timed answers that took over
// 5 ms to standard error, with its time: where an answer's time goes.
int sql_zeit(unsigned, void*, void* stmt, void* ns) {
  const auto ms = static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
  if (ms > 5) { char* x = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt)); std::fprintf(stderr, "%8.1f ms  %.3000s\n", ms, x); sqlite3_free(x); }
  return 0;
}

void routen(benchmark::State& state, const char* frage) {
  auto& b = bestand();
  config::Settings settings;
  SofortModell modell;
  if (std::getenv("FRAGEN_SQL")) sqlite3_trace_v2(b.conn.handle(), SQLITE_TRACE_PROFILE, sql_zeit, nullptr);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fragen::ask(b.conn, settings, modell, frage));
    // FRAGEN_JEDER=1 writes each run's time: the first runs of a burst on
    // an idle core are slower than the rest.
    if (std::getenv("FRAGEN_JEDER"))
      std::fprintf(stderr, "%.1f\n",
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  sqlite3_trace_v2(b.conn.handle(), 0, nullptr, nullptr);
}

void BM_RouteParser(benchmark::State& state) { routen(state, "Summe aller Quittungen 2026"); }
BENCHMARK(BM_RouteParser)->Apply(wiederholt)->Repetitions(20);

void BM_RouteOffen(benchmark::State& state) { routen(state, "Welche Rechnungen sind noch nicht bezahlt?"); }
BENCHMARK(BM_RouteOffen)->Apply(wiederholt)->Repetitions(10);

// A question on a connection opened and migrated for each run, as a server
// that opens one per request answers it: the cost of starting with nothing
// mapped or cached, beside the kept connection.
void neu_routen(benchmark::State& state, const char* frage) {
  auto& b = bestand();
  config::Settings settings;
  SofortModell modell;
  for (auto _ : state) {
    auto conn = db::connect(b.conn.path());
    migrationsdienste::migrate(conn);
    benchmark::DoNotOptimize(fragen::ask(conn, settings, modell, frage));
  }
}

void BM_RouteOffenNeueVerbindung(benchmark::State& state) {
  neu_routen(state, "Welche Rechnungen sind noch nicht bezahlt?");
}
BENCHMARK(BM_RouteOffenNeueVerbindung)->Apply(mit_schnellstem)->Repetitions(15);

void BM_RouteZahlungen(benchmark::State& state) { routen(state, "Wieviel habe ich 2026 an Telekom gezahlt?"); }
BENCHMARK(BM_RouteZahlungen)->Apply(wiederholt)->Repetitions(10);

// The open items of the whole stock, as the finance page reads them.
void BM_OffenePosten(benchmark::State& state) {
  auto& b = bestand();
  config::Settings settings;
  zahlungen::Auswahl a;
  a.heute = HEUTE;
  for (auto _ : state) benchmark::DoNotOptimize(zahlungen::offene_posten(b.conn, settings, a));
}
BENCHMARK(BM_OffenePosten)->Apply(wiederholt)->Repetitions(5);

// Every catalogue question through the router with the model stand-in.
void BM_Katalog(benchmark::State& state) {
  auto& b = bestand();
  config::Settings settings;
  SofortModell modell;
  std::vector<double> ms;
  std::vector<std::pair<double, std::string>> langsam;
  if (std::getenv("FRAGEN_SQL")) sqlite3_trace_v2(b.conn.handle(), SQLITE_TRACE_PROFILE, sql_zeit, nullptr);
  // FRAGEN_ANTWORTEN=file writes every answer as JSON, one a line: two
  // builds compared on the same stock.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> antworten(nullptr, std::fclose);
  if (const char* datei = std::getenv("FRAGEN_ANTWORTEN")) antworten.reset(std::fopen(datei, "w"));
  for (auto _ : state)
    for (const auto& p : fragen::KATALOG()) {
      if (std::getenv("FRAGEN_SQL")) std::fprintf(stderr, "-- %.*s\n", static_cast<int>(p.frage.size()), p.frage.data());
      const auto t0 = std::chrono::steady_clock::now();
      auto antwort = fragen::ask(b.conn, settings, modell, p.frage);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      langsam.emplace_back(ms.back(), p.frage);
      if (antworten) std::fprintf(antworten.get(), "%s\n", util::dumps(antwort.to_json()).c_str());
      benchmark::DoNotOptimize(antwort);
    }
  sqlite3_trace_v2(b.conn.handle(), 0, nullptr, nullptr);
  // FRAGEN_LANGSAM=n names the n slowest questions on standard error.
  if (const char* n = std::getenv("FRAGEN_LANGSAM")) {
    std::sort(langsam.rbegin(), langsam.rend());
    for (std::size_t i = 0; i < langsam.size() && i < static_cast<std::size_t>(std::atoi(n)); ++i)
      std::fprintf(stderr, "%8.1f ms  %s\n", langsam[i].first, langsam[i].second.c_str());
  }
  auto v = ms;
  std::sort(v.begin(), v.end());
  state.counters["median_ms"] = v.empty() ? 0 : v[v.size() / 2];
  state.counters["p95_ms"] = p95(ms);
  state.counters["max_ms"] = v.empty() ? 0 : v.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(ms.size()));
}
BENCHMARK(BM_Katalog)->Unit(benchmark::kMillisecond)->Iterations(3);
// The catalogue once: FRAGEN_SQL with it names each slow statement under its question.
BENCHMARK(BM_Katalog)->Name("BM_KatalogEinmal")->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RouteInhalt(benchmark::State& state) { routen(state, "Was steht im Vertrag zur Kündigungsfrist?"); }
BENCHMARK(BM_RouteInhalt)->Apply(wiederholt)->Repetitions(10);

}  // namespace

namespace {

// FRAGEN_FRAGE=text: one question through the router, repeated (its
// fastest run beside median and p95 tells a change from the machine's load).
// FRAGEN_NEU=1 asks it on a connection opened and migrated for each run, as
// the server answers each request.
void BM_EineFrage(benchmark::State& state) {
  const char* f = std::getenv("FRAGEN_FRAGE");
  const char* frage = f ? f : "Wo kaufe ich Papier?";
  if (std::getenv("FRAGEN_NEU"))
    neu_routen(state, frage);
  else
    routen(state, frage);
}
BENCHMARK(BM_EineFrage)->Apply(mit_schnellstem)->Repetitions(15);

}  // namespace
