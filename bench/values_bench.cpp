// One document's value road without the model: clean the recognised text,
// normalise the model's verbatim answer, apply the repairs and VAT shares,
// verify every value against the text and validate the arithmetic.
// Reported as documents per second over a three-page invoice text.
#include <benchmark/benchmark.h>

#include <string>

#include "fendrel/core/config.hpp"
#include "fendrel/values/firmenname.hpp"
#include "fendrel/values/gesamtbetrag.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/values/steueranteile.hpp"
#include "fendrel/values/steuerregel.hpp"
#include "fendrel/values/validation.hpp"
#include "fendrel/values/verify.hpp"

using namespace fendrel;

namespace {

// Runs one made-up invoice through cleaning, normalising, correcting, verifying and validating,
// and times small amount and date parsing separately. This function supplies the recognised text
// and answer() the matching model output; both are built once and stay constant, so each iteration
// starts from the same input. Inside the loop one extraction is handed from step to step, and the
// order matters because each step works on what the one before returned.
std::string three_pages() {
  std::string text;
  for (int page = 1; page <= 3; ++page) {
    text += "Muster Handel GmbH · Hauptstraße 1 · 10115 Berlin\n";
    text += "Rechnung Nr. RE-2026/0042    Datum: 05.03.2026    Seite " + std::to_string(page) + " von 3\n\n";
    for (int line = 1; line <= 40; ++line) {
      const int n = (page - 1) * 40 + line;
      text += "Pos " + std::to_string(n) + "  Artikel Nummer " + std::to_string(10000 + n) +
              " Beschreibung der Leistung   1 Stk   12,50 €   12,50 A\n";
    }
    text += "\n\n\n";
  }
  // The sums add up: 120 positions at 12,50 make 1.500,00, 19 % of that is 285,00, 7 % of 100,00
  // is 7,00, and all four together give 1.892,00.
  text += "Netto(1) EUR 1.500,00\n+ 19,0% MwSt: 285,00\nNetto(2) EUR 100,00\n+ 7,0% MwSt: 7,00\n";
  text += "Gesamtbetrag 1.892,00 EUR\nZahlbar bis 19.03.2026\nIBAN DE89 3704 0044 0532 0130 00\n";
  return text;
}

models::RawExtraction answer() {
  models::RawExtraction raw;
  raw.document_date = "05.03.2026";
  raw.invoice_number = "RE-2026/0042";
  raw.supplier = "Muster Handel GmbH";
  // Net and tax are totals over both rates, 1.500 + 100 and 285 + 7, while the single rate field
  // names just 19 %. That gives the tax share step two rates to sort out.
  raw.net_amount = "1.600,00";
  raw.vat_amount = "292,00";
  raw.gross_amount = "1.892,00 €";
  raw.vat_rate = "19 %";
  raw.currency = "EUR";
  raw.payment_due_date = "19.03.2026";
  raw.iban = "DE89 3704 0044 0532 0130 00";
  // Ten of the 120 positions, with article numbers 10001 to 10010 as printed on the first page.
  for (int i = 1; i <= 10; ++i) {
    models::RawLineItem item;
    item.description = "Artikel Nummer " + std::to_string(10000 + i);
    item.quantity = "1";
    item.unit_price = "12,50";
    item.gross_amount = "12,50";
    raw.line_items.push_back(item);
  }
  return raw;
}

void BM_ValuesOneDocument(benchmark::State& state) {
  const std::string ocr = three_pages();
  const models::RawExtraction raw = answer();
  models::LlmClassification cls;
  cls.doc_type = "invoice";
  cls.direction = "incoming";
  cls.language = "de";
  cls.confidence = 0.9;
  const config::ValidationConfig settings;
  // A fixed day between invoice date and due date keeps the validation result independent of when
  // the benchmark runs.
  const models::Date today{std::chrono::year(2026), std::chrono::month(3), std::chrono::day(10)};
  for (auto _ : state) {
    const std::string text = normalize::clean_ocr_text(ocr);
    auto e = normalize::normalize_extraction(raw, cls, models::DocumentType::INCOMING_INVOICE, "EUR", "bench");
    // The correction returns a pair; the loop keeps the extraction and drops the second part.
    e = gesamtbetrag::korrigieren(std::move(e), text).first;
    auto [with_shares, shares] = steueranteile::korrigieren(std::move(e), text);
    e = firmenname::pruefen(std::move(with_shares), text, {"Eigene Firma GmbH"}).first;
    // Verification sees the extraction before the tax rule is applied, so its findings refer to
    // the values as they stood at this point.
    const auto checked = verify::verify_extraction(e, text);
    e = steuerregel::anwenden(std::move(e), text).first;
    auto report = validation::validate_extraction(e, settings, today);
    // Findings from the text check join the arithmetic ones, so the report holds both kinds.
    for (auto& issue : verify::not_in_text_issues(checked)) report.issues.push_back(std::move(issue));
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(shares);
  }
  state.counters["docs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Counts bytes of the uncleaned text, so a "€" adds three.
  state.counters["text_chars"] = static_cast<double>(ocr.size());
}
BENCHMARK(BM_ValuesOneDocument)->Unit(benchmark::kMicrosecond);

// One iteration parses one amount with a leading sign and one date with weekday and month name,
// which is the pair the counter refers to.
void BM_ParseAmount(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalize::parse_amount("€ 1.299,00"));
    benchmark::DoNotOptimize(normalize::parse_date_string("Dienstag, 5. Mai 2026"));
  }
  state.counters["pairs_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseAmount);

}  // namespace
