#pragma once
// Public holidays and bank working days. Money moves between banks on
// Monday to Friday, except on the region's public holidays and on the
// closing days of TARGET2, which count in every region. Pure: no settings,
// no database, no clock.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::feiertage {

using Datum = std::chrono::year_month_day;

struct Region {
  std::string_view code;
  std::string_view label;
};

// Region codes and labels in display order.
inline constexpr std::array<Region, 22> REGIONEN = {{
    {"DE", "Deutschland, bundesweite Feiertage"},
    {"DE-BW", "Baden-Württemberg"},
    {"DE-BY", "Bayern"},
    {"DE-BE", "Berlin"},
    {"DE-BB", "Brandenburg"},
    {"DE-HB", "Bremen"},
    {"DE-HH", "Hamburg"},
    {"DE-HE", "Hessen"},
    {"DE-MV", "Mecklenburg-Vorpommern"},
    {"DE-NI", "Niedersachsen"},
    {"DE-NW", "Nordrhein-Westfalen"},
    {"DE-RP", "Rheinland-Pfalz"},
    {"DE-SL", "Saarland"},
    {"DE-SN", "Sachsen"},
    {"DE-ST", "Sachsen-Anhalt"},
    {"DE-SH", "Schleswig-Holstein"},
    {"DE-TH", "Thüringen"},
    {"AT", "Österreich"},
    {"CH", "Schweiz, national und in allen Kantonen übliche Tage"},
    {"CY", "Zypern"},
    {"PL", "Polen"},
    {"keine", "Keine Region, nur Wochenenden und TARGET2"},
}};

// The set of region codes (the codes of REGIONEN).
inline constexpr auto KENNUNGEN = [] {
  std::array<std::string_view, REGIONEN.size()> k{};
  for (size_t i = 0; i < REGIONEN.size(); ++i) k[i] = REGIONEN[i].code;
  return k;
}();
bool ist_kennung(std::string_view code);

// Date to German holiday name, ascending by date.
using Feiertagstabelle = std::map<Datum, std::string>;

// The holidays of one year and region, TARGET2 days included. Computed once
// per (year, calendar) for the life of the process; the reference stays valid.
const Feiertagstabelle& feiertage(int jahr, std::string_view region);
std::optional<std::string> feiertag(const Datum& tag, std::string_view region);
bool bankarbeitstag(const Datum& tag, std::string_view region);
// The day itself when it is a bank working day, else the nearest earlier one.
Datum vorheriger_bankarbeitstag(const Datum& tag, std::string_view region);
// The day `anzahl` bank working days before `tag` (which never counts itself).
Datum bankarbeitstage_zurueck(const Datum& tag, int anzahl, std::string_view region);
// Why a day is no bank working day: its holiday, else "Samstag"/"Sonntag", else "".
std::string grund(const Datum& tag, std::string_view region);
// The region's label, or the code itself when it is not listed.
std::string name(std::string_view region);
// Listed and not "keine".
bool laenderspezifisch(std::string_view region);

Datum ostersonntag(int jahr);
// Orthodox Easter Sunday as a Gregorian date (valid 1900-2099).
Datum orthodoxes_ostern(int jahr);

}  // namespace fendrel::feiertage
