// Case folding and a regex search over about three pages of German
// invoice-like text (umlauts, ß, amounts, dates).
#include <benchmark/benchmark.h>

#include <string>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

using namespace fendrel::util;

namespace {

// Times case folding, umlaut folding and two regex searches on one German text. The text is built
// once from whole paragraphs until it holds at least 9,000 bytes, so it may run over by part of a
// paragraph but never ends inside a character. Each benchmark fetches it before its loop and
// reports bytes per second, where an umlaut counts as two bytes in UTF-8.
const std::string& german_text() {
  static const std::string text = [] {
    const std::string paragraph =
        "Sehr geehrte Frau Müller, für die im Monat März erbrachten Leistungen erlauben wir uns, "
        "Ihnen folgende Beträge in Rechnung zu stellen. Die Lieferung erfolgte an die Adresse "
        "Große Straße 12, 80331 München. Position 1: Übersetzung technischer Unterlagen, "
        "14 Stunden zu je 85,00 € = 1.190,00 €. Position 2: Fahrtkosten pauschal 42,50 €. "
        "Zwischensumme 1.232,50 €, zuzüglich 19 % Umsatzsteuer 234,18 €, Gesamtbetrag 1.466,68 €. "
        "Bitte überweisen Sie den Betrag bis zum 31.03.2026 auf das unten genannte Konto. "
        "Für Rückfragen stehen wir Ihnen gerne zur Verfügung. Mit freundlichen Grüßen, "
        "Jürgen Weiß, Geschäftsführer der Schöne Büroservice GmbH.\n";
    std::string t;
    while (t.size() < 3 * 3000) t += paragraph;  // ~3000 bytes a page
    return t;
  }();
  return text;
}

void BM_Casefold(benchmark::State& state) {
  const std::string& text = german_text();
  for (auto _ : state) benchmark::DoNotOptimize(casefold(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Casefold);

void BM_FoldUmlauts(benchmark::State& state) {
  const std::string& text = german_text();
  for (auto _ : state) benchmark::DoNotOptimize(fold_umlauts(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FoldUmlauts);

void BM_RegexFindAmounts(benchmark::State& state) {
  const std::string& text = german_text();
  // Compiled outside the loop, so matching alone is timed. The lookbehind stops a match from
  // starting inside a number: "1.190,00 €" is found whole and not again as "190,00 €". One
  // paragraph holds six such amounts; "19 %" and the date do not fit the pattern.
  const Regex amount(R"((?<![\d.,])\d{1,3}(?:\.\d{3})*,\d{2}\s*€)");
  size_t found = 0;
  for (auto _ : state) {
    found = amount.finditer(text).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexFindAmounts);

// The pattern covers "Mahngebühr" and "Mahngebühren" in either case, and its umlaut makes
// case-insensitive matching go beyond ASCII.
void BM_RegexSearchAbsentWordIcase(benchmark::State& state) {
  const std::string& text = german_text();
  // A word the text does not hold, sought case-insensitively: scans the whole text.
  const Regex re(R"(\bmahngebühr(?:en)?\b)", re_icase);
  for (auto _ : state) benchmark::DoNotOptimize(re.search(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexSearchAbsentWordIcase);

}  // namespace
