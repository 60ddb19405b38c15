/*
 * Turns dates into German text by copying fixed positions, with no calendar check. Each function
 * that takes a text tests its shape or length first and hands anything else back unchanged. Month
 * names come from one table, read through monatsname.
 */
#include "fendrel/core/datumstext.hpp"

#include <cstdio>

#include "fendrel/core/i18n.hpp"

namespace fendrel::datumstext {

namespace {

// The order is the index: monatsname reads month 3 from NAMEN[2].
constexpr std::string_view NAMEN[] = {
    i18n::vormerken("Januar"),  i18n::vormerken("Februar"),  i18n::vormerken("März"),
    i18n::vormerken("April"),   i18n::vormerken("Mai"),      i18n::vormerken("Juni"),
    i18n::vormerken("Juli"),    i18n::vormerken("August"),   i18n::vormerken("September"),
    i18n::vormerken("Oktober"), i18n::vormerken("November"), i18n::vormerken("Dezember")};

bool ziffer(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view monatsname(int monat) { return monat >= 1 && monat <= 12 ? NAMEN[monat - 1] : std::string_view(); }

std::string monat_jahr(std::string_view jahr_monat, Sprache sprache) {
  const auto& t = jahr_monat;
  // Both characters must be digits before they are combined: "2026-03" gives 0 * 10 + 3 = 3.
  // "2026-13" passes this test and is turned away by the empty name below.
  if (t.size() != 7 || t[4] != '-' || !ziffer(t[5]) || !ziffer(t[6])) return std::string(t);
  const auto name = monatsname((t[5] - '0') * 10 + (t[6] - '0'));
  if (name.empty()) return std::string(t);
  return (sprache == Sprache::aktuell ? i18n::gettext(name) : std::string(name)) + " " + std::string(t.substr(0, 4));
}

std::string punktdatum(int jahr, int monat, int tag) {
  char b[32];
  std::snprintf(b, sizeof b, "%02d.%02d.%04d", tag, monat, jahr);
  return b;
}

std::string punktdatum(const std::chrono::year_month_day& d) {
  return punktdatum(static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                    static_cast<int>(static_cast<unsigned>(d.day())));
}

std::string punktdatum(std::string_view iso) {
  if (iso.size() < 10 || iso[4] != '-' || iso[7] != '-') return std::string(iso);
  return std::string(iso.substr(8, 2)) + "." + std::string(iso.substr(5, 2)) + "." + std::string(iso.substr(0, 4));
}

std::string tag_monat_uhrzeit(std::string_view zeit) {
  // Only the length is tested; day, month and "09:30" are then taken from positions 8, 5 and 11.
  if (zeit.size() < 16) return std::string(zeit);
  return std::string(zeit.substr(8, 2)) + "." + std::string(zeit.substr(5, 2)) + ". " + std::string(zeit.substr(11, 5));
}

}  // namespace fendrel::datumstext
