/*
 * Pins how German, English and Polish time expressions in a question turn into a period, always
 * against a "today" that is passed in, so no result depends on the clock. The helper lesen runs
 * the two reading stages in order and flattens the outcome into one string, which the first two
 * tests compare row by row with a table. The last test looks at the text that is left once the
 * expression has been taken out.
 */
#include "fendrel/questions/zeitangaben.hpp"

#include <gtest/gtest.h>

namespace fendrel::zeitangaben {
namespace {

Datum d(int j, unsigned m, unsigned t) { return Datum{std::chrono::year{j}, std::chrono::month{m}, std::chrono::day{t}}; }
// An open side of a period prints as "-", so "bis 30.09." starts with "-|2026-09-30".
std::string iso(const std::optional<Datum>& x) { return x ? models::iso_date(*x) : "-"; }

// Reads as the parser does: explicit forms first, the word forms only when
// they found nothing. Returns "von|bis|name", or "?" and the question back.
std::string lesen(const std::string& text, const Datum& heute, std::string* rest = nullptr) {
  auto g = lies(text, heute);
  // An error ends the reading here. An impossible date must come back as a question and not get a
  // second chance in the word forms.
  if (auto* f = std::get_if<Fehler>(&g.ergebnis)) {
    if (rest) *rest = g.rest;
    return "? " + f->text;
  }
  if (auto* z = std::get_if<Zeitraum>(&g.ergebnis)) {
    if (rest) *rest = g.rest;
    return iso(z->von) + "|" + iso(z->bis) + "|" + z->name;
  }
  // The word forms get the full text again, not g.rest, and their own remainder is the one handed
  // out.
  auto [z, r] = wortformen(text, heute);
  if (rest) *rest = r;
  if (!z) return "none";
  return iso(z->von) + "|" + iso(z->bis) + "|" + z->name;
}

// Each row carries its own today, because the same words move with it: "q4" is Q4 2025 on
// 30.09.2026 but Q4 2026 two days later.
struct Fall {
  const char* text;
  Datum heute;
  const char* soll;
};

// Without a year, the latest date or period that has already begun counts: on 02.10.2026 "im
// dezember" is 2025 and "im juli" is 2026. In a range the end is settled first and the start falls
// before it, so "vom 10.12. bis 31.01." runs from 2025 into 2026. A winter bears the year in which
// it ends.
TEST(Zeitangaben, PeriodsOfExplicitAndWordForms) {
  const Datum H = d(2026, 10, 2);
  // Counted spans go back in days, a month being 30: three months before 02.10.2026 is 90 days,
  // hence 04.07. Weeks begin on Monday; the current one stops today, while the current month,
  // quarter or year runs to its last day.
  const Fall faelle[] = {
      {"vom 10.12.2025 bis heute", H, "2025-12-10|2026-10-02|10.12.2025 bis 02.10.2026"},
      {"seit dem 10. dezember 2025", H, "2025-12-10|2026-10-02|10.12.2025 bis 02.10.2026"},
      {"bis 30.09.", H, "-|2026-09-30|bis 30.09.2026"},
      {"vom 10.12. bis 31.01.", H, "2025-12-10|2026-01-31|10.12.2025 bis 31.01.2026"},
      {"bis 31.12.", H, "-|2025-12-31|bis 31.12.2025"},
      {"seit dem 01.12.", H, "2025-12-01|2026-10-02|01.12.2025 bis 02.10.2026"},
      {"zwischen dem 1.3.26 und dem 2026-04-15", H, "2026-03-01|2026-04-15|01.03.2026 bis 15.04.2026"},
      {"between 3 mar and 4 apr 2026", H, "2026-03-03|2026-04-04|03.03.2026 bis 04.04.2026"},
      {"10. 12. 2025 to 2026-01-05", H, "2025-12-10|2026-01-05|10.12.2025 bis 05.01.2026"},
      {"ab 01.07.2026", H, "2026-07-01|-|ab 01.07.2026"},
      {"am 15. januar", H, "2026-01-15|2026-01-15|15.01.2026"},
      {"heute", H, "2026-10-02|2026-10-02|02.10.2026"},
      {"im dezember", H, "2025-12-01|2025-12-31|Dezember 2025"},
      {"im juli", H, "2026-07-01|2026-07-31|Juli 2026"},
      {"im juli 2024", H, "2024-07-01|2024-07-31|Juli 2024"},
      {"w lipcu", H, "2026-07-01|2026-07-31|Juli 2026"},
      {"q4", H, "2026-10-01|2026-12-31|Q4 2026"},
      {"q4", d(2026, 9, 30), "2025-10-01|2025-12-31|Q4 2025"},
      {"im 2. quartal 2025", H, "2025-04-01|2025-06-30|Q2 2025"},
      {"third quarter", H, "2026-07-01|2026-09-30|Q3 2026"},
      {"im winter", H, "2025-12-01|2026-02-28|Winter 2026"},
      {"sommer", d(2026, 5, 1), "2025-06-01|2025-08-31|Sommer 2025"},
      {"latem", H, "2026-06-01|2026-08-31|Sommer 2026"},
      {"letzten 3 monate", H, "2026-07-04|2026-10-02|letzte 3 Monate"},
      {"letzte 1 woche", H, "2026-09-25|2026-10-02|letzte 1 Woche"},
      {"ostatnie 10 dni", H, "2026-09-22|2026-10-02|letzte 10 Tage"},
      {"dieses jahr", H, "2026-01-01|2026-12-31|2026"},
      {"w tym roku", H, "2026-01-01|2026-12-31|2026"},
      {"last year", H, "2025-01-01|2025-12-31|2025"},
      {"im letzten monat", d(2026, 1, 15), "2025-12-01|2025-12-31|Dezember 2025"},
      {"diesen monat", H, "2026-10-01|2026-10-31|Oktober 2026"},
      {"letztes quartal", d(2026, 2, 1), "2025-10-01|2025-12-31|Q4 2025"},
      {"diese woche", H, "2026-09-28|2026-10-02|diese Woche"},
      {"letzte woche", H, "2026-09-21|2026-09-27|vorige Woche"},
      {"gestern", H, "2026-10-01|2026-10-01|gestern"},
      {"dzisiaj", H, "2026-10-02|2026-10-02|heute"},
      {"seit märz", H, "2026-03-01|-|seit März 2026"},
      {"seit november", H, "2025-11-01|-|seit November 2025"},
      {"since 2024", H, "2024-01-01|-|seit 2024"},
      {"über 1.000 euro", H, "none"},
      {"2026", H, "2026-01-01|2026-12-31|2026"},
  };
  for (const auto& f : faelle) EXPECT_EQ(lesen(f.text, f.heute), f.soll) << f.text;
}

TEST(Zeitangaben, UnusableDatesBecomeQuestionsBack) {
  const Datum H = d(2026, 10, 2);
  // "29.02." is tried in 2026 and refused, not moved back to a leap year. Ends given with full
  // years are not swapped or shifted when they are reversed.
  const Fall faelle[] = {
      {"31.02.2026", H, "? Das Datum „31.02.2026“ gibt es nicht."},
      {"am 2026-02-30", H, "? Das Datum 2026-02-30 gibt es nicht."},
      {"29.02.", H, "? Das Datum „29.02.“ gibt es nicht."},
      {"am 31. april", H, "? Das Datum „31. april“ gibt es nicht."},
      {"vom 30.09.2026 bis 01.09.2026", H,
       "? Der Beginn 30.09.2026 liegt nach dem Ende 01.09.2026. Welchen Zeitraum meinen Sie?"},
      {"seit dem 05.10.2026", H, "? „seit 05.10.2026“ liegt in der Zukunft. Welchen Zeitraum meinen Sie?"},
  };
  for (const auto& f : faelle) EXPECT_EQ(lesen(f.text, f.heute), f.soll) << f.text;
}

TEST(Zeitangaben, TheExpressionLeavesTheText) {
  const Datum H = d(2026, 10, 2);
  std::string rest;
  lesen("was kostete es vom 10.12.2025 bis heute?", H, &rest);
  // One blank replaces the whole expression, next to the blank that stood before it.
  EXPECT_EQ(rest, "was kostete es  ?");
  lesen("miete im juli 2024 bitte", H, &rest);
  // Month and year leave one blank each, which with the three original blanks makes five; the "im"
  // stays in the text.
  EXPECT_EQ(rest, "miete im     bitte");
  lesen("letzten monat ausgaben", H, &rest);
  EXPECT_EQ(rest, "  ausgaben");
  lesen("31.02.2026 summe", H, &rest);
  // A date that does not exist is taken out as well, so the remainder is usable on the error path
  // too.
  EXPECT_EQ(rest, "  summe");
}

}  // namespace
}  // namespace fendrel::zeitangaben
