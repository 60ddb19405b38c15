#pragma once
// Time expressions in questions, in German, English and Polish: explicit
// dates and ranges ("vom 10.12.2025 bis heute", "seit dem 01.12.") and the
// word forms (relative periods, seasons, quarters, "seit März", month names,
// bare years). Both read the case-folded working text, take "today" as a
// parameter and give back the text without the expression, so that its
// words are neither read as an intent nor searched.
//
// A date that cannot be used (31.02., a start after its end, "seit" a day in
// the future) is never replaced by another period: it becomes a question
// back to the user.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fendrel/questions/anfrage.hpp"

namespace fendrel::zeitangaben {

using fragen::Datum;
using fragen::Zeitraum;

// A question back: the whole sentence for the user.
struct Fehler {
  std::string text;
};

struct Gelesen {
  std::variant<std::monostate, Zeitraum, Fehler> ergebnis;
  std::string rest;  // the text with the matched span replaced by one blank
};

// Explicit dates and ranges; the first form that matches, its leftmost occurrence.
Gelesen lies(std::string_view text, const Datum& heute);

// The word forms, read only when `lies` found nothing.
std::pair<std::optional<Zeitraum>, std::string> wortformen(std::string_view text, const Datum& heute);

// The month words of the word forms (German, English, Polish with its case
// forms); they are never search words either.
bool ist_monatswort(std::string_view wort);

// Period helpers.
Datum monatsende(int jahr, int monat);
Zeitraum monat(int jahr, int monat);
Zeitraum jahr(int jahr);
// The local calendar date.
Datum heute_lokal();

}  // namespace fendrel::zeitangaben
