// The files of an issued invoice: the CII XML with its schema check, and the
// whole PDF/A-3 (drawing, XML, schema check, finishing), for an invoice of
// 10 and of 500 lines (time per document).
#include <benchmark/benchmark.h>

#include <string>

#include "fendrel/rechnungen/cii.hpp"
#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/rechnungen/pdf.hpp"

namespace {

namespace r = fendrel::rechnungen;
using fendrel::util::Decimal;

r::Rechnung zeilen(int n) {
  r::Felder f;
  f.nummer = "2026-A-0001";
  f.datum = {2026, 10, 1};
  f.leistungsdatum = {2026, 9, 30};
  f.faellig = {2026, 10, 15};
  f.aussteller = {.name = "Jona Weidlich Beratung", .strasse = "Lindenallee 12", .plz = "50667", .ort = "Köln",
                  .ust_id = "DE812345673", .steuernummer = "214/5123/4567", .iban = "DE02120300000000202051"};
  f.empfaenger = {.name = "Kontorhaus Brandt Handels GmbH", .strasse = "Speicherweg 4", .plz = "20457", .ort = "Hamburg"};
  for (int i = 0; i < n; ++i)
    f.positionen.push_back({.bezeichnung = "Position " + std::to_string(i + 1) + " mit einer längeren Beschreibung",
                            .menge = Decimal::from_parts(15 + i % 7, 1),
                            .einzelpreis = Decimal::from_parts(100049 + 37 * i, 4),
                            .satz = i % 3 == 0 ? 7 : 19,
                            .rabatt = Decimal::from_parts(i % 5 == 0 ? 250 : 0, 2)});
  return r::Rechnung(f);
}

void BM_CiiXml(benchmark::State& state) {
  const r::Rechnung rechnung = zeilen(int(state.range(0)));
  r::cii::schema_pruefen(r::cii::baue(rechnung));  // the schema is loaded once per process
  for (auto _ : state) {
    std::string xml = r::cii::baue(rechnung);
    r::cii::schema_pruefen(xml);
    benchmark::DoNotOptimize(xml);
  }
}
BENCHMARK(BM_CiiXml)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_PdfA3(benchmark::State& state) {
  const r::Rechnung rechnung = zeilen(int(state.range(0)));
  for (auto _ : state) {
    r::pdf::Dateien d = r::pdf::erzeuge(rechnung);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_PdfA3)->Arg(10)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
