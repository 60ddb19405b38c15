#pragma once
// Dates and months written the German way, in the few forms texts, file
// names and sentences use. The forms never read anything a person typed;
// reading dates lives with the documents and questions that carry them.
#include <chrono>
#include <string>
#include <string_view>

namespace fendrel::datumstext {

// "Januar" … "Dezember" for 1 … 12, "" outside. The name is German and
// registered for translation: what shows it in the current language passes
// it through i18n::gettext, file names and German-only texts use it as it is.
std::string_view monatsname(int monat);

// Which language a month name is written in.
enum class Sprache {
  deutsch,  // always German (file names, German-only texts)
  aktuell,  // the current language of the interface
};

// "März 2026" of "2026-03". A text of another shape, or whose month is no
// 01 … 12, comes back as it is; the year is taken as written.
std::string monat_jahr(std::string_view jahr_monat, Sprache sprache);

// "01.03.2026": day and month with two digits, the year with four.
std::string punktdatum(int jahr, int monat, int tag);
std::string punktdatum(const std::chrono::year_month_day& d);

// "2026-03-01…" → "01.03.2026" (what follows the date goes); a text that does
// not start with an ISO date comes back as it is.
std::string punktdatum(std::string_view iso);

// "2026-10-14 09:30:12" → "14.10. 09:30", the short stamp of lists of the
// recent past; a text shorter than date and minute comes back as it is.
std::string tag_monat_uhrzeit(std::string_view zeit);

}  // namespace fendrel::datumstext
