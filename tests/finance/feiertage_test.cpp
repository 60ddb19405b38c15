/*
 * Checks the calendar behind bank working days: the two Easter dates, the reason why a day is not
 * a working day in a region, the steps back to earlier working days and the holiday table of a
 * year. All expected values are fixed dates, so the outcome does not depend on the day of the run.
 * The parts build on each other: movable holidays follow Easter, and the backward steps must skip
 * the days for which grund gives a reason. The tables are handed out by reference and shared
 * between callers, which is why some checks compare addresses and one test asks for a table from
 * several threads at once.
 */
#include "fendrel/finance/feiertage.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace fendrel::feiertage {
namespace {

namespace chr = std::chrono;

// The chrono types for month and day take unsigned numbers, hence the mixed parameter types.
Datum d(int y, unsigned m, unsigned t) { return Datum{chr::year{y}, chr::month{m}, chr::day{t}}; }

TEST(Feiertage, EasterSundays) {
  // Both dates are given in the Gregorian calendar, so the Orthodox one can fall on the same day,
  // as in 2025, or weeks later, as in 2024.
  struct Fall {
    int jahr;
    Datum ostern;
    Datum orthodox;
  };
  // The years include the ends of the possible range: 22 March in 2285 is the earliest Western
  // Easter, and 25 April in 1943 and 2038 the latest.
  const Fall faelle[] = {
      {2024, d(2024, 3, 31), d(2024, 5, 5)},  {2025, d(2025, 4, 20), d(2025, 4, 20)},
      {2026, d(2026, 4, 5), d(2026, 4, 12)},  {2027, d(2027, 3, 28), d(2027, 5, 2)},
      {2000, d(2000, 4, 23), d(2000, 4, 30)}, {1961, d(1961, 4, 2), d(1961, 4, 9)},
      {2038, d(2038, 4, 25), d(2038, 4, 25)}, {2285, d(2285, 3, 22), d(2285, 4, 22)},
      {1943, d(1943, 4, 25), d(1943, 4, 25)}, {2099, d(2099, 4, 12), d(2099, 4, 12)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.jahr);
    EXPECT_EQ(ostersonntag(f.jahr), f.ostern);
    // The Julian calendar lags 13 days only until February 2100, so the Orthodox date is compared
    // up to 2099. The row for 2285 checks the Western date alone.
    if (f.jahr <= 2099) {
      EXPECT_EQ(orthodoxes_ostern(f.jahr), f.orthodox);
    }
  }
}

TEST(Feiertage, BankWorkingDaysByRegion) {
  struct Fall {
    Datum tag;
    const char* region;
    const char* grund;  // "" = ordinary working day
  };
  // The expected name shows which rule wins: the region's own holiday, then the TARGET2 closing
  // day, then the weekday. A holiday on a Sunday is not moved: 8 March 2026 is a Sunday, and
  // Monday the 9th stays a working day in DE-BE. Buß- und Bettag is the Wednesday before 23
  // November, so it reaches the 22nd in 2028. An unknown region such as XY still has the TARGET2
  // days.
  const Fall faelle[] = {
      // Good Friday 2026 closes TARGET2 everywhere.
      {d(2026, 4, 3), "DE", "Karfreitag"},
      {d(2026, 4, 3), "AT", "Karfreitag (TARGET2)"},
      {d(2026, 4, 3), "PL", "Karfreitag (TARGET2)"},
      {d(2026, 4, 3), "keine", "Karfreitag (TARGET2)"},
      {d(2026, 4, 3), "XY", "Karfreitag (TARGET2)"},
      {d(2026, 4, 3), "CY", "Karfreitag (TARGET2)"},
      {d(2026, 4, 10), "CY", "Karfreitag (orthodox)"},
      {d(2026, 4, 10), "DE", ""},
      {d(2025, 4, 18), "CY", "Karfreitag (orthodox)"},
      {d(2026, 2, 23), "CY", "Rosenmontag (Kathara Deftera)"},
      // Poland keeps Christmas Eve from 2025 on.
      {d(2024, 12, 24), "PL", ""},
      {d(2025, 12, 24), "PL", "Heiligabend"},
      {d(2026, 12, 24), "PL", "Heiligabend"},
      {d(2025, 12, 24), "DE", ""},
      // The regional name stays on shared dates.
      {d(2026, 12, 25), "DE", "Erster Weihnachtstag"},
      {d(2026, 12, 25), "AT", "Christtag"},
      {d(2026, 12, 25), "keine", "Weihnachten (TARGET2)"},
      {d(2026, 5, 1), "AT", "Staatsfeiertag"},
      // Holidays win over weekdays.
      {d(2026, 10, 3), "DE", "Tag der Deutschen Einheit"},
      {d(2026, 10, 10), "DE", "Samstag"},
      {d(2026, 10, 11), "DE", "Sonntag"},
      {d(2026, 10, 13), "DE", ""},
      {d(2026, 4, 5), "DE-BB", "Ostersonntag"},
      {d(2026, 5, 24), "DE-BB", "Pfingstsonntag"},
      {d(2026, 4, 5), "DE", "Sonntag"},
      // States.
      {d(2025, 11, 19), "DE-SN", "Buß- und Bettag"},
      {d(2025, 11, 19), "DE", ""},
      {d(2026, 11, 18), "DE-SN", "Buß- und Bettag"},
      {d(2028, 11, 22), "DE-SN", "Buß- und Bettag"},
      {d(2026, 6, 4), "DE-BY", "Fronleichnam"},
      {d(2026, 6, 4), "DE-BE", ""},
      {d(2026, 6, 4), "DE-XX", ""},
      {d(2026, 3, 9), "DE-BE", ""},
      {d(2027, 3, 8), "DE-BE", "Internationaler Frauentag"},
      {d(2026, 9, 21), "DE-TH", ""},
      {d(2027, 9, 20), "DE-TH", "Weltkindertag"},
      {d(2026, 8, 1), "CH", "Bundesfeiertag"},  // a Saturday: the holiday is named
      {d(2025, 8, 1), "CH", "Bundesfeiertag"},
      {d(2026, 5, 14), "CH", "Auffahrt"},
      {d(2027, 10, 28), "CY", "Ochi-Tag"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.region) + " " + std::to_string(static_cast<int>(f.tag.year())) + "-" +
                 std::to_string(static_cast<unsigned>(f.tag.month())) + "-" +
                 std::to_string(static_cast<unsigned>(f.tag.day())));
    EXPECT_EQ(grund(f.tag, f.region), f.grund);
    // Both functions must agree on every row: a day is a working day exactly when there is no
    // reason against it.
    EXPECT_EQ(bankarbeitstag(f.tag, f.region), std::string(f.grund).empty());
  }
}

TEST(Feiertage, SteppingBackwards) {
  // 6 April 2026 is Easter Monday. The search passes it, the weekend and Good Friday on the 3rd
  // and stops at Thursday the 2nd.
  EXPECT_EQ(vorheriger_bankarbeitstag(d(2026, 4, 6), "DE"), d(2026, 4, 2));
  // A start that is itself a working day is returned unchanged, so the result is not always
  // earlier than the input.
  EXPECT_EQ(vorheriger_bankarbeitstag(d(2026, 4, 2), "DE"), d(2026, 4, 2));
  // The start day is not counted. From Tuesday the 7th the first working day back is 2 April and
  // the second 1 April.
  EXPECT_EQ(bankarbeitstage_zurueck(d(2026, 4, 7), 2, "DE"), d(2026, 4, 1));
  EXPECT_EQ(bankarbeitstage_zurueck(d(2026, 4, 7), 0, "DE"), d(2026, 4, 7));
  // A negative count is treated like zero and does not step forward.
  EXPECT_EQ(bankarbeitstage_zurueck(d(2026, 4, 7), -3, "DE"), d(2026, 4, 7));
  // Across New Year: 1 January and the weekend are skipped, the old year's table is used.
  EXPECT_EQ(bankarbeitstage_zurueck(d(2027, 1, 4), 1, "DE"), d(2026, 12, 31));
  EXPECT_EQ(vorheriger_bankarbeitstag(d(2027, 1, 1), "PL"), d(2026, 12, 31));
  // Going back from Monday 28 December skips the weekend, Christmas Day on the Friday and the
  // Polish Christmas Eve, so it ends on the 23rd.
  EXPECT_EQ(bankarbeitstage_zurueck(d(2026, 12, 28), 1, "PL"), d(2026, 12, 23));
}

TEST(Feiertage, TablesAndRegions) {
  const auto& t = feiertage(2026, "DE");
  EXPECT_EQ(t.size(), 9u) << "TARGET2 days all coincide with German ones";
  EXPECT_EQ(t.begin()->first, d(2026, 1, 1));
  EXPECT_EQ(&feiertage(2026, "DE"), &t) << "computed once";
  // Every unknown region shares the one table of "keine", which holds just the six TARGET2 days,
  // instead of getting a table of its own.
  EXPECT_EQ(&feiertage(2026, "XY"), &feiertage(2026, "keine"));
  EXPECT_EQ(feiertage(2026, "keine").size(), 6u);
  EXPECT_EQ(feiertage(2024, "PL").count(d(2024, 12, 24)), 0u);
  // Christi Himmelfahrt on 1 May 2008: the later rule names the day.
  EXPECT_EQ(feiertag(d(2008, 5, 1), "DE"), "Christi Himmelfahrt");

  EXPECT_EQ(REGIONEN.size(), 22u);
  EXPECT_TRUE(ist_kennung("DE-TH"));
  EXPECT_TRUE(ist_kennung("keine"));
  // Identifiers are compared with their case, so the lower-case form is unknown.
  EXPECT_FALSE(ist_kennung("de"));
  EXPECT_EQ(name("AT"), "Österreich");
  EXPECT_EQ(name("XY"), "XY");
  EXPECT_TRUE(laenderspezifisch("CY"));
  // "keine" is a valid identifier but has no holidays of its own, so the two questions get
  // different answers for it.
  EXPECT_FALSE(laenderspezifisch("keine"));
  EXPECT_FALSE(laenderspezifisch("XY"));
}

TEST(Feiertage, ConcurrentFirstUseGivesOneTable) {
  std::vector<const Feiertagstabelle*> gesehen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on while the threads run. Each thread
  // writes only its own element of a vector that already has its full size, so the results need no
  // lock.
  for (size_t i = 0; i < gesehen.size(); ++i)
    threads.emplace_back([&, i] { gesehen[i] = &feiertage(2031, "DE-SN"); });
  // The results may be read only after all threads have been joined.
  for (auto& th : threads) th.join();
  for (const auto* p : gesehen) EXPECT_EQ(p, gesehen[0]);
  // Saxony has the nine nationwide holidays plus Reformation Day and Buß- und Bettag, which makes
  // eleven.
  EXPECT_EQ(gesehen[0]->size(), 11u);
}

}  // namespace
}  // namespace fendrel::feiertage
