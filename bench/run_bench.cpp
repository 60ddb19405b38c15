// The whole road end to end: intake, reading of text-layer PDFs, the two model
// stages against the scripted model server answering at once, the checks, the
// end transaction and filing. Reports documents per second and the share of
// time of each road step.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "fendrel/core/config.hpp"
#include "fendrel/core/prozess.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/llm/client.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/fake_ollama.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace {

namespace fs = std::filesystem;
using fendrel::util::Json;

// Measures a full processing run over generated invoice PDFs, and the same number of PDFs through
// three command line tools as a lower bound. The run talks to a local fake model server that holds
// one fixed reply per model stage, so no real model time enters the figure. Sources and server are
// set up once, while the data folder, database and client are made anew with the clock stopped.
// Step times collect in one object outside the loop and are turned into shares at the end.
const char* KLASSE = R"({"doc_type": "invoice", "direction": "incoming", "language": "de", "confidence": 0.95})";

// The amounts agree with each other and with the text of the PDFs: 100,00 net plus 19 % gives
// 19,00 tax and 119,00 gross. Fields the PDFs do not mention, such as the IBAN, are null.
std::string extraktion() {
  Json j = {{"document_date", "05.03.2024"}, {"invoice_number", "RE-1"}, {"supplier", "Muster GmbH"},
            {"customer", "Anna Beispiel"}, {"description", "Beratung"}, {"net_amount", "100,00"},
            {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
            {"payment_due_date", nullptr}, {"payment_date", nullptr}, {"iban", nullptr}, {"tax_number", nullptr},
            {"company_registration_number", nullptr}, {"country", "DE"}, {"line_items", Json::array()}};
  return j.dump();
}

void BM_ProcessingRun(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fendrel::quellumfang::OhneRuhezeit ruhe;  // the benchmark writes its sources itself
  fendrel::test::TempDir quelle_dir;
  fs::path quelle = quelle_dir / "quelle";
  fs::create_directories(quelle);
  // The running number goes into the invoice line as well as the file name, so no two PDFs carry
  // the same text.
  for (int i = 0; i < n; ++i)
    fendrel::test::pdf_mit_text(quelle / ("rechnung_" + std::to_string(i) + ".pdf"),
                                {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-" + std::to_string(i),
                                  "Rechnungsdatum: 05.03.2024", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
                                  "Gesamtbetrag 119,00 EUR"}});
  // Models and rules are added before the start, and the server lives until the function ends, so
  // it outlasts each client in the loop.
  fendrel::test::FakeOllama server;
  for (auto& m : fendrel::test::FakeOllama::standard_models()) server.add_model(m);
  fendrel::test::FakeRule k;
  k.match_system = "You classify financial documents";
  k.response = KLASSE;
  server.add_rule(k);
  fendrel::test::FakeRule e;
  e.match_system = "You extract structured fields";
  e.response = extraktion();
  server.add_rule(e);
  server.start();

  // Declared outside the loop because the shares are worked out after it.
  fendrel::pipeline::Schrittzeiten zeiten;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh folder per iteration keeps documents of an earlier pass out of the database, where
    // they would change the work being measured.
    fendrel::test::TempDir daten;
    fendrel::config::Settings s;
    s.data_dir = daten / "daten";
    fs::create_directories(s.data_dir);
    s.datenschutz.set_zustimmung("2026-01-01T00:00:00");
    s.datenschutz.set_fassung(1);
    // The server is scripted for classification and extraction alone, so the run must not ask for
    // tags as well.
    s.processing.set_suggest_tags(false);
    auto conn = fendrel::db::connect(s.db_path());
    fendrel::migrationsdienste::migrate(conn);
    fendrel::llm::ClientOptions o;
    o.base_url = server.base_url();
    fendrel::llm::OllamaClient client(o);
    state.ResumeTiming();
    // Measures for as long as it is in scope, so it has to be created before process is called and
    // stay alive through it.
    fendrel::pipeline::SchrittzeitenMessen messen(zeiten);
    auto summary = fendrel::pipeline::process(conn, s, client, std::vector<fs::path>{quelle});
    // A run that left documents unfinished would look fast; the comparison turns it into an error
    // instead of a figure.
    if (summary.total_handled() != n) state.SkipWithError("not every document was finished");
  }
  // kIsRate divides the total by the elapsed time: 500 documents in 20 seconds are reported as 25
  // per second.
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  double summe = 0;
  for (const auto& [name, sek] : zeiten.sekunden) summe += sek;
  // Steps of 3 s and 1 s come out as 0.75 and 0.25. The test for zero avoids a division by zero
  // when no step time was recorded.
  for (const auto& [name, sek] : zeiten.sekunden)
    state.counters["anteil_" + name] = summe > 0 ? sek / summe : 0;
}
// Wall time is needed because CPU time would miss what is spent waiting on the server.
BENCHMARK(BM_ProcessingRun)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor the road is measured against: for the same PDFs, `sha256sum`,
// `cp` into a store folder and `pdftotext`, one child process each, one file
// after the other.
void BM_BareTools(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  fendrel::test::TempDir dir;
  fs::path quelle = dir / "quelle";
  fs::path ablage = dir / "ablage";
  fs::create_directories(quelle);
  fs::create_directories(ablage);
  for (int i = 0; i < n; ++i)
    fendrel::test::pdf_mit_text(quelle / ("rechnung_" + std::to_string(i) + ".pdf"),
                                {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-" + std::to_string(i),
                                  "Rechnungsdatum: 05.03.2024", "Nettobetrag 100,00 EUR", "USt 19% 19,00 EUR",
                                  "Gesamtbetrag 119,00 EUR"}});
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) {
      const std::string f = (quelle / ("rechnung_" + std::to_string(i) + ".pdf")).string();
      namespace p = fendrel::prozess;
      // The tools run in this order and a failure stops the chain for that file. The "-" sends the
      // text of pdftotext to standard output, so no text file is written.
      if (p::ausfuehren({"sha256sum", f}).returncode != 0 || p::ausfuehren({"cp", f, ablage.string()}).returncode != 0 ||
          p::ausfuehren({"pdftotext", f, "-"}).returncode != 0)
        state.SkipWithError("a tool failed");
    }
  }
}
// Same count and same clock as the processing run, so the two times can be set side by side; CPU
// time would leave out the child processes.
BENCHMARK(BM_BareTools)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
