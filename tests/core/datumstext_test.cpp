/*
 * Checks the helpers that turn month numbers, calendar days and ISO-like texts into readable
 * dates. Each test runs a table of inputs and expected outputs, and text that does not have the
 * expected shape must come back unchanged rather than fail. Month names can depend on the
 * interface language, which the tests switch with a guard that lasts until the end of its scope.
 */
#include "fendrel/core/datumstext.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/i18n.hpp"

namespace fendrel::datumstext {
namespace {

namespace chr = std::chrono;

TEST(Datumstext, MonthNamesAreGermanAndEmptyOutsideTheYear) {
  const struct {
    int monat;
    const char* name;
  } faelle[] = {{1, "Januar"}, {2, "Februar"}, {3, "März"},  {6, "Juni"}, {9, "September"},
                {12, "Dezember"}, {0, ""},     {13, ""},     {-1, ""}};
  for (const auto& f : faelle) EXPECT_EQ(monatsname(f.monat), f.name) << f.monat;
  // The name stays German whatever the interface speaks: file names and
  // German-only texts rely on it.
  i18n::SpracheGuard en("en");
  EXPECT_EQ(monatsname(3), "März");
}

TEST(Datumstext, MonthAndYear) {
  const struct {
    const char* ein;
    const char* aus;
  } faelle[] = {
      {"2026-01", "Januar 2026"},   {"2026-03", "März 2026"},     {"2025-12", "Dezember 2025"},
      {"2024-02", "Februar 2024"},  {"0999-05", "Mai 0999"},      // the year as written
      {"2026-00", "2026-00"},       {"2026-13", "2026-13"},       {"2026-3", "2026-3"},
      {"2026-03-01", "2026-03-01"}, {"2026/03", "2026/03"},       {"2026-x3", "2026-x3"},
      {"", ""},
  };
  // The texts that come back as written are each off in one way: month 00 or 13, a one-digit
  // month, a day too many, a wrong separator or a letter among the digits.
  for (const auto& f : faelle) {
    EXPECT_EQ(monat_jahr(f.ein, Sprache::deutsch), f.aus) << f.ein;
    EXPECT_EQ(monat_jahr(f.ein, Sprache::aktuell), f.aus) << f.ein;  // the interface speaks German
  }
  // The guard has to come after the loop, because the loop expects Sprache::aktuell to give
  // German.
  i18n::SpracheGuard en("en");
  EXPECT_EQ(monat_jahr("2026-03", Sprache::aktuell), "March 2026");
  EXPECT_EQ(monat_jahr("2026-03", Sprache::deutsch), "März 2026");
  EXPECT_EQ(monat_jahr("2026-13", Sprache::aktuell), "2026-13");
}

TEST(Datumstext, DottedDateOfNumbersAndCalendarDays) {
  const struct {
    int jahr, monat, tag;
    const char* aus;
  } faelle[] = {
      {2026, 3, 1, "01.03.2026"},   {2026, 1, 31, "31.01.2026"}, {2024, 2, 29, "29.02.2024"},
      {2025, 12, 31, "31.12.2025"}, {2026, 1, 1, "01.01.2026"},  {999, 7, 4, "04.07.0999"},
  };
  for (const auto& f : faelle) {
    // Day and month are padded to two digits and the year to four, so 999, 7, 4 gives 04.07.0999.
    EXPECT_EQ(punktdatum(f.jahr, f.monat, f.tag), f.aus);
    const chr::year_month_day d{chr::year(f.jahr), chr::month(static_cast<unsigned>(f.monat)),
                                chr::day(static_cast<unsigned>(f.tag))};
    EXPECT_EQ(punktdatum(d), f.aus);
  }
}

TEST(Datumstext, DottedDateOfIsoText) {
  const struct {
    const char* ein;
    const char* aus;
  } faelle[] = {
      {"2026-03-01", "01.03.2026"},
      {"2024-02-29", "29.02.2024"},
      {"2025-12-31", "31.12.2025"},
      {"2026-01-01T08:30:00", "01.01.2026"},  // what follows the date goes
      {"2026-03", "2026-03"},
      {"01.03.2026", "01.03.2026"},
      {"2026/03/01", "2026/03/01"},
      {"", ""},
  };
  // The explicit string_view picks the overload for text. Reversing the parts needs a complete
  // date at the front, so "2026-03" stays as it is.
  for (const auto& f : faelle) EXPECT_EQ(punktdatum(std::string_view(f.ein)), f.aus) << f.ein;
}

TEST(Datumstext, DayMonthAndTimeOfAStamp) {
  const struct {
    const char* ein;
    const char* aus;
  } faelle[] = {
      {"2026-10-14 09:30:12", "14.10. 09:30"}, {"2024-02-29T23:59", "29.02. 23:59"},
      {"2025-12-31 00:00", "31.12. 00:00"},    {"2026-01-01 00:00:00", "01.01. 00:00"},
      {"2026-10-14 09:3", "2026-10-14 09:3"},  {"", ""},
  };
  // A blank or a T may separate date and time, and seconds are dropped. "2026-10-14 09:3" is one
  // character short of a full minute and is returned whole.
  for (const auto& f : faelle) EXPECT_EQ(tag_monat_uhrzeit(f.ein), f.aus) << f.ein;
}

}  // namespace
}  // namespace fendrel::datumstext
