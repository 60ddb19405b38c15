// The invoice model on a long invoice: building and totalling 1,000 lines
// over three VAT rates, and freezing the result (time per invoice).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "fendrel/rechnungen/modell.hpp"
#include "fendrel/rechnungen/stand.hpp"

namespace {

using fendrel::rechnungen::Felder;
using fendrel::rechnungen::Position;
using fendrel::rechnungen::Rechnung;
using fendrel::util::Decimal;

// An Austrian issuer under standard taxation, so three rates are allowed.
Felder tausend_zeilen() {
  Felder f;
  f.nummer = "2026-B-0001";
  f.datum = {2026, 10, 1};
  f.leistungsdatum = {2026, 9, 30};
  f.faellig = {2026, 10, 15};
  f.aussteller = {.name = "Donau Technik GmbH", .ort = "Linz", .land = "AT", .ust_id = "ATU13585627"};
  f.empfaenger = {.name = "Kontorhaus Brandt", .ort = "Hamburg"};
  const Decimal saetze[] = {20, 13, 10};
  // The rates take turns, so 334 lines carry 20 and 333 each carry 13 and 10. Every fifth line has
  // a discount, 200 in all.
  for (int i = 0; i < 1000; ++i)
    f.positionen.push_back({.bezeichnung = "Position " + std::to_string(i + 1),
                            .menge = Decimal::from_parts(15 + i % 7, 1),
                            .einzelpreis = Decimal::from_parts(100049 + 37 * i, 4),
                            .satz = saetze[i % 3],
                            .rabatt = Decimal::from_parts(i % 5 == 0 ? 250 : 0, 2)});
  // Both entries name a rate that also occurs among the lines: a 3 percent reduction at 20 and a
  // surcharge of 4990 cents at 10.
  f.nachlaesse = {{.grund = "Mengenrabatt", .satz = 20, .prozent = 3},
                  {.zuschlag = true, .grund = "Fracht", .satz = 10, .betrag = Decimal::from_cents(4990)}};
  return f;
}

void BM_RechnungBauenUndSummieren(benchmark::State& state) {
  // Filled once outside the loop and const, so each iteration builds its invoice from the same
  // fields.
  const Felder f = tausend_zeilen();
  for (auto _ : state) {
    Rechnung r(f);
    // The total is asked for inside the timed part, and DoNotOptimize keeps the compiler from
    // dropping it as unused.
    benchmark::DoNotOptimize(r.zahlbetrag());
  }
  state.SetLabel("1000 Zeilen, 3 Saetze");
}
BENCHMARK(BM_RechnungBauenUndSummieren)->Unit(benchmark::kMicrosecond);

// The invoice is built beforehand, so only turning it into text is timed.
void BM_RechnungEinfrieren(benchmark::State& state) {
  const Rechnung r(tausend_zeilen());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string t = fendrel::rechnungen::stand::einfrieren(r);
    bytes = t.size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_RechnungEinfrieren)->Unit(benchmark::kMicrosecond);

// The way back: the text is frozen once from the same invoice, and each iteration reads it anew.
void BM_RechnungAuftauen(benchmark::State& state) {
  const std::string t = fendrel::rechnungen::stand::einfrieren(Rechnung(tausend_zeilen()));
  for (auto _ : state) benchmark::DoNotOptimize(fendrel::rechnungen::stand::auftauen(t));
}
BENCHMARK(BM_RechnungAuftauen)->Unit(benchmark::kMicrosecond);

}  // namespace
