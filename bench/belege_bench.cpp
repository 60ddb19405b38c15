// The document list as the page asks for it, through the live server on
// 127.0.0.1 over 100,000 generated documents: GET /api/belege with two
// filters and with three search words, and the quick search of the side
// bar with a supplier's name and with a rare word; a status change on the
// document page and the list the page asks for next. Each reports the 95th
// percentile of its requests as `p95_ms`, and `cpu_ms`, the processor time
// the whole process (server and client) spent per request, which a machine
// busy with other work changes far less.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

#include "belegdaten.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/suchtext.hpp"
#include "fendrel/api/api_belege.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/web/app.hpp"
#include "fendrel/web/http_server.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace fendrel;

constexpr int ANZAHL = 100000;

using benchdaten::LIEFERANTEN;
using benchdaten::WOERTER;

struct Bestand {
  test::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::HttpServer> server;
  std::thread faden;

  Bestand() {
    util::write_atomic(dir / "config.toml", "[datenschutz]\nzustimmung = \"2026-01-01T00:00:00\"\nfassung = 1\n");
    auto conn = db::connect(config::load_settings(dir.path()).db_path());
    fendrel::migrationsdienste::migrate(conn);
    std::mt19937 zufall(42);
    auto wahl = [&](int n) { return static_cast<int>(zufall() % static_cast<unsigned>(n)); };
    conn.begin();
    auto dok = conn.prepare(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, status, "
        "workflow_status, datei_art, ocr_text, source) VALUES (?, ?, ?, ?, ?, 1000, '2024-01-01', ?, ?, ?, ?, 'ordner')");
    auto ext = conn.prepare(
        "INSERT INTO extractions (id, document_id, document_type, confidence, document_date, supplier, invoice_number, "
        "net_amount_cents, vat_amount_cents, gross_amount_cents, vat_rate) VALUES (?, ?, ?, 0.9, ?, ?, ?, ?, ?, ?, '19')");
    const char* status[] = {"PROCESSED", "PROCESSED", "PROCESSED", "NEEDS_REVIEW", "PENDING", "FAILED"};
    const char* workflow[] = {"OPEN", "OPEN", "PAID", "DONE"};
    const char* arten[] = {"dokument", "dokument", "scan", "foto"};
    const char* typen[] = {"INCOMING_INVOICE", "INCOMING_INVOICE", "RECEIPT", "OUTGOING_INVOICE", "OTHER"};
    for (int i = 1; i <= ANZAHL; ++i) {
      const int jahr = 2020 + wahl(6);
      const int monat = 1 + wahl(12);
      std::string datum = std::to_string(jahr) + (monat < 10 ? "-0" : "-") + std::to_string(monat) + "-1" +
                          std::to_string(wahl(10));
      std::string text;
      for (int w = 0; w < 60; ++w) text += std::string(WOERTER[wahl(28)]) + (w % 9 == 8 ? "\n" : " ");
      std::string name = "beleg_" + std::to_string(i) + ".pdf";
      dok.reset();
      dok.bind_all({i, "sha" + std::to_string(i), name, "dokumente/" + std::to_string(jahr) + "/" + name,
                    "/quelle/" + name, status[wahl(6)], workflow[wahl(4)], arten[wahl(4)], text});
      while (dok.step()) {
      }
      if (wahl(20) == 0) continue;  // some documents have no extraction yet
      const int brutto = wahl(50000);
      ext.reset();
      ext.bind_all({i, i, typen[wahl(5)], datum, LIEFERANTEN[wahl(10)], "RE-" + std::to_string(i), brutto * 100 / 119,
                    brutto - brutto * 100 / 119, brutto});
      while (ext.step()) {
      }
    }
    conn.commit();
    // The program refolds the search text of changed documents as it goes;
    // a stock written by SQL alone is refolded once here.
    for (int i = 0; i < 200 && db::suchtext_nachziehen(conn, 5000); ++i) {
    }
    app = web::create_app(dir.path());
    server = std::make_unique<web::HttpServer>([this](web::Request& q) { return app->bearbeiten(q); });
    server->binden("127.0.0.1", 0);
    faden = std::thread([this] { server->bedienen(); });
  }
  ~Bestand() {
    server->stoppen();
    faden.join();
  }
  std::string url(const std::string& pfad) const {
    return "http://127.0.0.1:" + std::to_string(server->port()) + pfad;
  }
};

Bestand& bestand() {
  static Bestand b;
  return b;
}

double prozesszeit_ms() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

void abfragen(benchmark::State& state, const std::string& pfad, const char* schluessel) {
  auto& b = bestand();
  std::vector<double> ms;
  double cpu = 0;
  std::size_t zeilen = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const auto cpu_start = prozesszeit_ms();
    auto a = test::http_get(b.url(pfad));
    cpu += prozesszeit_ms() - cpu_start;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (a.status != 200) {
      state.SkipWithError(("status " + std::to_string(a.status)).c_str());
      return;
    }
    zeilen = util::loads(a.body)[schluessel].size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["cpu_ms"] = cpu / static_cast<double>(ms.size());
  state.counters["zeilen"] = static_cast<double>(zeilen);
}

void ListeMitZweiFiltern(benchmark::State& state) {
  abfragen(state, "/api/belege?status=PROCESSED&monat=2024-03", "belege");
}
BENCHMARK(ListeMitZweiFiltern)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void ListeMitDreiWoertern(benchmark::State& state) {
  abfragen(state, "/api/belege?q=M%C3%BCller%20Toner%20%C3%9Cberweisung", "belege");
}
BENCHMARK(ListeMitDreiWoertern)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The filter bar block alone, which every list answer carries.
void Filterleiste(benchmark::State& state) {
  auto& b = bestand();
  auto settings = config::load_settings(b.dir.path());
  settings.data_dir = b.dir.path();
  auto conn = db::connect(settings.db_path());
  for (auto _ : state) benchmark::DoNotOptimize(api::belege::auswahl(conn, settings));
}
BENCHMARK(Filterleiste)->Unit(benchmark::kMillisecond);

void Schnellsuche(benchmark::State& state) { abfragen(state, "/api/suche?q=Druckhaus", "treffer"); }
BENCHMARK(Schnellsuche)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Words that about twenty file names carry: a few more matches than rows
// shown, so the total is counted and the first rows are sorted from the
// matches' dates.
void SchnellsucheSelten(benchmark::State& state) { abfragen(state, "/api/suche?q=beleg_4711", "treffer"); }
BENCHMARK(SchnellsucheSelten)->Unit(benchmark::kMillisecond)->MinTime(3.0);

double ms_seit(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double perzentil(std::vector<double> ms, int p) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * static_cast<std::size_t>(p) / 100)];
}

// One status change through the document page's route, answered with the
// document's whole page state; a different document each time, its value
// flipping between open and paid.
test::HttpAntwort status_aendern(Bestand& b, int n) {
  test::HttpAnfrage a;
  a.method = "POST";
  a.url = b.url("/api/belege/" + std::to_string(1 + (n * 7919) % ANZAHL) + "/bearbeitung");
  a.headers = {"Content-Type: application/json"};
  a.body = n % 2 ? R"({"wert":"PAID"})" : R"({"wert":"OPEN"})";
  return test::http(a);
}

void Statuswechsel(benchmark::State& state) {
  auto& b = bestand();
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto a = status_aendern(b, n++);
    ms.push_back(ms_seit(start));
    if (a.status != 200) {
      state.SkipWithError(("status " + std::to_string(a.status)).c_str());
      return;
    }
  }
  state.counters["p50_ms"] = perzentil(ms, 50);
  state.counters["p95_ms"] = perzentil(ms, 95);
}
BENCHMARK(Statuswechsel)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The first list after a change, as the page asks for it (its first page),
// and beside it the same list asked again with nothing changed.
void ListeNachAenderung(benchmark::State& state) {
  auto& b = bestand();
  std::vector<double> erste, warm;
  int n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    if (status_aendern(b, n++).status != 200) {
      state.SkipWithError("Statuswechsel scheiterte");
      return;
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    auto a = test::http_get(b.url("/api/belege"));
    erste.push_back(ms_seit(start));
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    auto c = test::http_get(b.url("/api/belege"));
    warm.push_back(ms_seit(start));
    state.ResumeTiming();
    if (a.status != 200 || c.status != 200) {
      state.SkipWithError("Liste scheiterte");
      return;
    }
  }
  state.counters["erste_p50_ms"] = perzentil(erste, 50);
  state.counters["erste_p95_ms"] = perzentil(erste, 95);
  state.counters["warm_p50_ms"] = perzentil(warm, 50);
}
// A set number of changes: the time left running while paused does not count
// towards a minimum time, and a fast list would need thousands of them.
BENCHMARK(ListeNachAenderung)->Unit(benchmark::kMillisecond)->Iterations(400);

// Quick search as it is typed: every prefix of a few words, beside the
// search index's own prefix query on the same connection kind.
void SchnellsucheBeimTippen(benchmark::State& state) {
  auto& b = bestand();
  const std::vector<std::string> woerter = {"Bestellung", "Druckhaus", "Schrauben", "Toner"};
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& w : woerter)
      for (std::size_t i = 3; i <= w.size(); ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto a = test::http_get(b.url("/api/suche?q=" + w.substr(0, i)));
        ms.push_back(ms_seit(start));
        if (a.status != 200) {
          state.SkipWithError(("status " + std::to_string(a.status)).c_str());
          return;
        }
      }
  }
  state.counters["p95_ms"] = perzentil(ms, 95);
}
BENCHMARK(SchnellsucheBeimTippen)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void Fts5Praefix(benchmark::State& state) {
  auto& b = bestand();
  auto conn = db::connect(config::load_settings(b.dir.path()).db_path());
  const std::vector<std::string> woerter = {"Bestellung", "Druckhaus", "Schrauben", "Toner"};
  std::vector<double> ms;
  for (auto _ : state)
    for (const auto& w : woerter)
      for (std::size_t i = 3; i <= w.size(); ++i) {
        std::string klein = w.substr(0, i);  // the index holds folded text
        for (auto& c : klein) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(
            conn.scalar("SELECT count(*) FROM dok_suche WHERE dok_suche MATCH ?", {db::Wert("\"" + klein + "\"")}));
        ms.push_back(ms_seit(start));
      }
  state.counters["p95_ms"] = perzentil(ms, 95);
}
BENCHMARK(Fts5Praefix)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The whole list read on one connection against the read in parts on eight
// at once, for the lists that are always read whole: the first list after a
// start (here: after more changes than a kept list is patched for), a
// search, a tag and the duplicates. Arg 0 the list, arg 1 the connections.
void GanzeListe(benchmark::State& state) {
  auto& b = bestand();
  auto settings = config::load_settings(b.dir.path());
  settings.data_dir = b.dir.path();
  auto conn = db::connect(settings.db_path());
  static const bool vorbereitet = [&conn] {
    conn.begin();
    conn.execute("INSERT OR IGNORE INTO tags (id, name) VALUES (1, 'Reise')");
    conn.execute("INSERT OR IGNORE INTO document_tags (document_id, tag_id) SELECT id, 1 FROM documents WHERE id % 10 = 0");
    conn.execute("UPDATE documents SET duplicate_of = id - 1 WHERE id % 50 = 0");
    conn.commit();
    return true;
  }();
  benchmark::DoNotOptimize(vorbereitet);
  std::vector<db::Connection> weitere;
  for (int i = 1; i < state.range(1); ++i) weitere.push_back(db::connect_readonly(settings.db_path()));
  std::vector<db::Connection*> helfer;
  for (auto& c : weitere) helfer.push_back(&c);
  api::belege::Filterwerte f;
  for (const auto& k : api::belege::FILTERFELDER()) f[k] = "";
  const char* namen[] = {"erste", "suche", "schlagwort", "duplikate"};
  if (state.range(0) == 1) f["q"] = "Toner";
  if (state.range(0) == 2) f["schlagwort"] = "Reise";
  if (state.range(0) == 3) f["status"] = "DUPLIKAT";
  api::belege::Seite seite;
  seite.limit = api::belege::SEITE_VORGABE;
  static constexpr const char* SPRACHEN[] = {"de", "en", "pl", "tr", "fr", "es", "it", "ru", "el"};
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // a new data state the kept lists cannot be patched to
    conn.execute("UPDATE documents SET file_mtime = ? WHERE id <= 2001", {db::Wert("2024-01-0" + std::to_string(1 + n++ % 9))});
    conn.commit();
    state.ResumeTiming();
    // A list kept for the same kind is patched from, or read whole on this
    // connection alone; each language is a kind of its own, and more of them
    // than the kinds kept leave none to start from.
    // Arg 2, when 1: one language, so that the list of the last state is kept.
    i18n::SpracheGuard sprache(SPRACHEN[state.range(2) ? 0 : static_cast<std::size_t>(n) % std::size(SPRACHEN)]);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(api::belege::liste_antwort(conn, settings, f, helfer, seite));
    ms.push_back(ms_seit(start));
  }
  state.SetLabel(std::string(namen[state.range(0)]) + ", " + std::to_string(state.range(1)) + " Verbindung(en)" +
                 (state.range(2) ? ", ältere gehalten" : ""));
  state.counters["p50_ms"] = perzentil(ms, 50);
  state.counters["p95_ms"] = perzentil(ms, 95);
}
BENCHMARK(GanzeListe)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 8}, {0}})
    ->Args({1, 1, 1})
    ->Args({1, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(18);

}  // namespace
