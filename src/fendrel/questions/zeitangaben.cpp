/*
 * Turns time expressions in a question into a period and hands back the text without the words
 * that were read. lies handles explicit calendar dates and can also answer with an error message.
 * wortformen handles worded periods such as "letzte 3 wochen", month names and bare years. On "15.
 * märz 2024" wortformen would return the whole of March, so lies has to see a text first if the
 * day is to count. Both try a fixed list of patterns in order and stop at the first hit, so the
 * order of the lists decides the meaning. Month words are compared exactly with lowercase tables,
 * so the text must arrive in lowercase, and today's date is passed in.
 */
#include "fendrel/questions/zeitangaben.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zeitangaben {

namespace ch = std::chrono;
using util::Json;
using util::Match;
using util::Regex;

namespace {

// ---- month words ---------------------------------------------------------------

struct Monatswort {
  // Lowercase, because monat_von compares it byte for byte with the text that was read.
  std::string_view wort;
  int monat;
};

// Month words of explicit dates (German and English).
const Monatswort MONATSNAMEN[] = {
    {"januar", 1},   {"jänner", 1},   {"jan", 1},     {"january", 1},  {"februar", 2},  {"feb", 2},
    {"february", 2}, {"märz", 3},     {"maerz", 3},   {"mär", 3},      {"march", 3},    {"mar", 3},
    {"april", 4},    {"apr", 4},      {"mai", 5},     {"may", 5},      {"juni", 6},     {"jun", 6},
    {"june", 6},     {"juli", 7},     {"jul", 7},     {"july", 7},     {"august", 8},   {"aug", 8},
    {"september", 9}, {"sep", 9},     {"sept", 9},    {"oktober", 10}, {"okt", 10},     {"october", 10},
    {"oct", 10},     {"november", 11}, {"nov", 11},   {"dezember", 12}, {"dez", 12},    {"december", 12},
    {"dec", 12},
};

// Month words of the word forms (69, with the Polish case forms).
const Monatswort MONATE[] = {
    {"januar", 1},       {"jan", 1},          {"january", 1},      {"styczeń", 1},      {"stycznia", 1},
    {"styczniu", 1},     {"februar", 2},      {"feb", 2},          {"february", 2},     {"luty", 2},
    {"lutego", 2},       {"lutym", 2},        {"märz", 3},         {"maerz", 3},        {"mär", 3},
    {"march", 3},        {"marzec", 3},       {"marca", 3},        {"marcu", 3},        {"april", 4},
    {"apr", 4},          {"kwiecień", 4},     {"kwietnia", 4},     {"kwietniu", 4},     {"mai", 5},
    {"may", 5},          {"maj", 5},          {"maja", 5},         {"maju", 5},         {"juni", 6},
    {"jun", 6},          {"june", 6},         {"czerwiec", 6},     {"czerwca", 6},      {"czerwcu", 6},
    {"juli", 7},         {"jul", 7},          {"july", 7},         {"lipiec", 7},       {"lipca", 7},
    {"lipcu", 7},        {"august", 8},       {"aug", 8},          {"sierpień", 8},     {"sierpnia", 8},
    {"sierpniu", 8},     {"september", 9},    {"sep", 9},          {"sept", 9},         {"wrzesień", 9},
    {"września", 9},     {"wrześniu", 9},     {"oktober", 10},     {"okt", 10},         {"october", 10},
    {"październik", 10}, {"października", 10}, {"październiku", 10}, {"november", 11},  {"nov", 11},
    {"listopad", 11},    {"listopada", 11},   {"listopadzie", 11}, {"dezember", 12},    {"dez", 12},
    {"december", 12},    {"grudzień", 12},    {"grudnia", 12},     {"grudniu", 12},
};

// Must stay in calendar order without gaps: monatsname takes month m from index m - 1.
const std::string_view MONATSANZEIGE[] = {
    i18n::vormerken("Januar"), i18n::vormerken("Februar"), i18n::vormerken("März"),     i18n::vormerken("April"),
    i18n::vormerken("Mai"),    i18n::vormerken("Juni"),    i18n::vormerken("Juli"),     i18n::vormerken("August"),
    i18n::vormerken("September"), i18n::vormerken("Oktober"), i18n::vormerken("November"), i18n::vormerken("Dezember"),
};

// Joins the words of a list into one regex alternation. The words go in unescaped, so an entry
// must not contain regex special characters.
template <std::size_t N>
std::string alternativen(const Monatswort (&liste)[N]) {
  std::vector<std::string_view> w;
  // A regex alternation takes the first branch that fits, not the longest one, hence the sort that
  // follows: "january", "januar", "jan".
  for (const auto& m : liste) w.push_back(m.wort);
  // Longest first, so that "januar" is read whole and not as "jan".
  std::stable_sort(w.begin(), w.end(), [](auto a, auto b) { return a.size() > b.size(); });
  std::string out;
  for (auto x : w) out += (out.empty() ? "" : "|") + std::string(x);
  return out;
}

// Gives 0 for a word that is not in the list. 0 is no valid month, so callers use it as "not a
// month word".
template <std::size_t N>
int monat_von(const Monatswort (&liste)[N], std::string_view wort) {
  for (const auto& m : liste)
    if (m.wort == wort) return m.monat;
  return 0;
}

// Needs m from 1 to 12. The translation is looked up on each call, not once when the table is
// built.
std::string monatsname(int m) { return i18n::gettext(MONATSANZEIGE[m - 1]); }

// ---- dates ---------------------------------------------------------------------

Datum datum(int j, int m, int t) {
  // Does no checking: datum(2025, 2, 30) yields a value whose ok() is false. Whoever passes in
  // numbers read from the text has to ask ok() before calculating with the result.
  return Datum{ch::year{j}, ch::month{static_cast<unsigned>(m)}, ch::day{static_cast<unsigned>(t)}};
}
int jahr_von(const Datum& d) { return static_cast<int>(d.year()); }
int monat_von(const Datum& d) { return static_cast<int>(static_cast<unsigned>(d.month())); }
// Goes through a day count so that month and year borders are crossed correctly: 1 March 2024
// minus 1 day is 29 February 2024. The date passed in must exist.
Datum plus_tage(const Datum& d, long tage) { return Datum{ch::sys_days{d} + ch::days{tage}}; }
// Digits as a number, saturating at a million (no period reaches that far).
int zahl(std::string_view s) {
  int n = 0;
  // The cap is applied after every digit, so the largest intermediate value is 10000009 and an int
  // holds it however long the digit string is. An empty string gives 0; other characters are not
  // checked for.
  for (char c : s) n = std::min(n * 10 + (c - '0'), 1000000);
  return n;
}

// Wording of a period with two ends; both dates must be real ones.
std::string spanne(const Datum& von, const Datum& bis) {
  return i18n::formatieren(i18n::gettext("%(von)s bis %(bis)s"),
                           Json{{"von", datumstext::punktdatum(von)}, {"bis", datumstext::punktdatum(bis)}});
}

// The explicit date D with its capture groups named by a prefix.
std::string muster_d(const std::string& p) {
  // Built once, since the month words are the same for every prefix.
  static const std::string namen = alternativen(MONATSNAMEN);
  // The prefix keeps group names unique when two dates stand in one regex. A numeric year has four
  // or two digits and no further digit after it, so "15.3.202" is not taken for the year 20. The
  // lookahead at the very end applies to all four forms: "3 maier" is not 3 May.
  return "(?:(?P<" + p + "iso>\\d{4}-\\d{2}-\\d{2})"                                    //
         "|(?P<" + p + "nt>\\d{1,2})\\.\\s?(?P<" + p + "nm>\\d{1,2})\\.(?:\\s?(?P<" + p +  //
         "ny>\\d{4}|\\d{2})(?!\\d))?"                                                    //
         "|(?P<" + p + "wt>\\d{1,2})\\.?\\s+(?P<" + p + "wm>" + namen + ")\\.?(?:\\s+(?P<" + p +
         "wy>\\d{4}))?"                                                                  //
         "|(?P<" + p + "h>heute|today))(?![\\w])";
}

// Optional article before a date, with its trailing blank inside the option, so "ab dem 1.3." and
// "ab 1.3." both fit the same pattern.
const std::string ART = "(?:(?:dem|den|der|zum|zur) )?";

// Tells whether an optional group took part in the match; tag uses it to find out which form of
// the date was written and whether it had a year.
bool hat(const Match& m, const std::string& name) { return m.matched(m.group_index(name)); }
std::string gruppe(const Match& m, const std::string& name) { return std::string(m.group(name)); }

// What tag returns: exactly one of the two fields is set, so a caller that finds fehler empty may
// dereference datum.
struct Tag {
  std::optional<Datum> datum;
  std::optional<std::string> fehler;
};

// Completes one date D of a match; `ende`: the end of a range keeps a date
// of the current year that lies after today.
Tag tag(const Match& m, const std::string& p, const Datum& heute, bool ende) {
  // The four forms exclude each other within one match, so the order of these checks does not
  // change the result.
  if (hat(m, p + "h")) return {heute, {}};
  if (hat(m, p + "iso")) {
    const auto text = gruppe(m, p + "iso");
    // Fixed positions of YYYY-MM-DD. The pattern guarantees the layout, so the substr calls cannot
    // run past the end.
    const Datum d = datum(zahl(text.substr(0, 4)), zahl(text.substr(5, 2)), zahl(text.substr(8, 2)));
    // An ISO date carries its year, so it returns from here and is not moved to the previous year
    // as the yearless forms below are.
    if (!d.ok())
      return {{}, i18n::formatieren(i18n::gettext("Das Datum %(datum)s gibt es nicht."), Json{{"datum", std::string(text)}})};
    return {d, {}};
  }
  int t = 0, mo = 0;
  // Stays empty when no year was written; that is what allows the step back by a year further
  // down.
  std::optional<int> j;
  // The date as the user gave it, rebuilt from the groups for the error message.
  std::string gelesen;
  if (hat(m, p + "nt")) {
    t = zahl(gruppe(m, p + "nt"));
    mo = zahl(gruppe(m, p + "nm"));
    gelesen = gruppe(m, p + "nt") + "." + gruppe(m, p + "nm") + ".";
    if (hat(m, p + "ny")) {
      const auto y = gruppe(m, p + "ny");
      // Two digits mean this century: "24" becomes 2024 and "99" becomes 2099.
      j = y.size() == 2 ? 2000 + zahl(y) : zahl(y);
      gelesen += y;
    }
  } else {
    t = zahl(gruppe(m, p + "wt"));
    // Finds a month for every match, because the pattern was built from this same list.
    mo = monat_von(MONATSNAMEN, gruppe(m, p + "wm"));
    gelesen = gruppe(m, p + "wt") + ". " + gruppe(m, p + "wm");
    if (hat(m, p + "wy")) {
      j = zahl(gruppe(m, p + "wy"));
      gelesen += " " + gruppe(m, p + "wy");
    }
  }
  const int jahr = j.value_or(jahr_von(heute));
  Datum d = datum(jahr, mo, t);
  // Has to come before the comparison below: a day that does not exist, such as 31 April, would
  // roll over into the next month when converted to sys_days.
  if (mo < 1 || mo > 12 || t < 1 || !d.ok())
    return {{}, i18n::formatieren(i18n::gettext("Das Datum „%(datum)s“ gibt es nicht."), Json{{"datum", gelesen}})};
  // A date without a year means the latest one not after today. With today 10 March 2025, "15.12."
  // becomes 15 December 2024. For the end of a range the step is left out, so "1.12. bis 31.1."
  // runs from 1 December 2024 to 31 January 2025.
  if (!j && !ende && ch::sys_days{d} > ch::sys_days{heute}) {
    d = datum(jahr - 1, mo, t);
    // The day may be missing in the previous year: on 10 January 2024, "29.2." first gives 29
    // February 2024, which lies ahead, and then 29 February 2023, which does not exist.
    if (!d.ok())
      return {{}, i18n::formatieren(i18n::gettext("Das Datum „%(datum)s“ gibt es nicht."), Json{{"datum", gelesen}})};
  }
  return {d, {}};
}

// Decides in lies how the dates found become a period: bereich uses two dates, the others one.
enum class Form { bereich, seit, ab, bis, tag };

struct Explizit {
  Regex re;
  Form form;
};

// The explicit patterns in order of priority, compiled on the first call. Ranges stand before the
// single dates; otherwise "ab 1.3. bis 5.3." would be read as an open "ab 1.3." and lose its end.
const std::vector<Explizit>& explizite_formen() {
  static const std::vector<Explizit> formen = [] {
    // d1 and d both carry the prefix "a_", so lies can read the first or only date the same way
    // for every form. Groups with "b_" exist only in the bereich patterns.
    const auto d1 = muster_d("a_"), d2 = muster_d("b_"), d = muster_d("a_");
    std::vector<Explizit> v;
    v.push_back({Regex("\\b(?:vom|von|ab|seit)\\s+" + ART + d1 +
                       "\\s+(?:bis einschliesslich|bis zum|bis|to|until)\\s+" + ART + d2),
                 Form::bereich});
    v.push_back({Regex("\\bzwischen\\s+" + ART + d1 + "\\s+und\\s+" + ART + d2), Form::bereich});
    v.push_back({Regex("\\bbetween\\s+" + d1 + "\\s+and\\s+" + d2), Form::bereich});
    v.push_back({Regex("(?<![\\d.])" + d1 + "\\s+(?:bis|to|until)\\s+" + ART + d2), Form::bereich});
    v.push_back({Regex("\\b(?:seit|since)\\s+" + ART + d), Form::seit});
    v.push_back({Regex("\\b(?:ab|from)\\s+" + ART + d), Form::ab});
    v.push_back({Regex("\\b(?:bis|until|up to)\\s+" + ART + d), Form::bis});
    // Gives the same period as the bare date below, but takes the preposition into the match, so
    // no stray "am" is left in the remaining text.
    v.push_back({Regex("\\b(?:am|vom|on)\\s+" + ART + d), Form::tag});
    // The lookbehind stops a date from starting in the middle of a longer number: without it
    // "1.2.3.2024" would be read as 2.3.2024.
    v.push_back({Regex("(?<![\\d.])" + d), Form::tag});
    return v;
  }();
  return formen;
}

// Cuts out the half-open stretch from von to bis. The blank put in its place keeps the words on
// both sides from growing together; repeated blanks are not collapsed.
std::string ohne_spanne(std::string_view text, std::size_t von, std::size_t bis) {
  return std::string(text.substr(0, von)) + " " + std::string(text.substr(bis));
}

std::string ohne_match(std::string_view text, const Match& m) { return ohne_spanne(text, m.start(), m.end()); }

// ---- word forms ------------------------------------------------------------------

const Regex& jahr_re() {
  // Limited to 20xx and whole words, so longer numbers and most other four-digit numbers are not
  // mistaken for years.
  static const Regex re("\\b(20\\d\\d)\\b");
  return re;
}

// The first whole-word year 2000-2099 anywhere in the text, removed.
std::optional<int> gegebenes_jahr(std::string& text) {
  auto m = jahr_re().search(text);
  if (!m) return std::nullopt;
  const int j = zahl(m->group(1));
  // The offsets in m belong to the old text, so the year is read and the new text built before the
  // assignment. Without a hit the caller's text stays as it was.
  text = ohne_match(text, *m);
  return j;
}

// Expects q from 1 to 4. Quarter 2 starts in month 3 * 2 - 2 = 4 and ends with the last day of
// month 6.
Zeitraum quartal(int j, int q) {
  Zeitraum z{datum(j, 3 * q - 2, 1), monatsende(j, 3 * q), "Q" + std::to_string(q) + " " + std::to_string(j)};
  return z;
}

Datum montag(const Datum& d) {
  const ch::weekday w{ch::sys_days{d}};
  // c_encoding counts from Sunday 0, and adding 6 modulo 7 shifts this to Monday 0: Wednesday 3
  // becomes 2, Sunday 0 becomes 6. A Sunday therefore belongs to the week that began six days
  // earlier.
  const long seit = (static_cast<long>(w.c_encoding()) + 6) % 7;  // Monday 0
  return plus_tage(d, -seit);
}

// One worded form. lesen runs only after re has matched and gets rest with the match already cut
// out; a rule that looks for a year elsewhere in the question removes it from rest as well.
struct Regel {
  Regex re;
  std::function<Zeitraum(const Match&, std::string& rest, const Datum& heute)> lesen;
};

// Works on word beginnings, so "woche" and "wochen" share one test. A month counts as a flat 30
// days, not as a calendar month: 2 months are 60 days.
int einheit_tage(std::string_view einheit) {
  auto beginnt = [&](std::string_view p) { return einheit.substr(0, p.size()) == p; };
  if (beginnt("woche") || beginnt("week") || beginnt("tyg")) return 7;
  if (beginnt("monat") || beginnt("month") || beginnt("mies")) return 30;
  return 1;
}

std::string einheit_name(std::string_view einheit, int n) {
  // The day count doubles as the kind of unit here; if 7 or 30 changes in einheit_tage, the
  // comparisons below must change too.
  const int art = einheit_tage(einheit);
  const Json w{{"n", n}};
  if (art == 7) return i18n::formatieren(i18n::ngettext("letzte %(n)s Woche", "letzte %(n)s Wochen", n), w);
  if (art == 30) return i18n::formatieren(i18n::ngettext("letzte %(n)s Monat", "letzte %(n)s Monate", n), w);
  return i18n::formatieren(i18n::ngettext("letzte %(n)s Tag", "letzte %(n)s Tage", n), w);
}

// Numbers the seasons 0 to 3 from spring on; rule 11 calculates months and picks the name with
// this number. Winter is the fallback, so a new word for another season must be added here as well
// as to the regex of that rule.
int jahreszeit(std::string_view w) {
  auto beginnt = [&](std::string_view p) { return w.substr(0, p.size()) == p; };
  if (w == "frühling" || w == "frühjahr" || w == "spring" || beginnt("wiosn")) return 0;
  if (w == "sommer" || w == "summer" || w == "lato" || w == "latem" || w == "lecie") return 1;
  if (w == "herbst" || w == "autumn" || w == "fall" || beginnt("jesie")) return 2;
  return 3;
}

// Compares stems, which covers endings such as "erstes" and "ersten". The patterns of rule 13 only
// let through words that begin with one of these stems, so the 0 at the end does not reach quartal
// from there.
int quartalsnummer(std::string_view w) {
  static const std::pair<std::string_view, int> STAEMME[] = {
      {"erste", 1}, {"zweite", 2}, {"dritte", 3}, {"vierte", 4}, {"first", 1}, {"second", 2},
      {"third", 3}, {"fourth", 4}, {"1st", 1},    {"2nd", 2},    {"3rd", 3},   {"4th", 4},
      {"pierwsz", 1}, {"drug", 2}, {"trzeci", 3}, {"czwart", 4}};
  for (const auto& [s, n] : STAEMME)
    if (w.substr(0, s.size()) == s) return n;
  return 0;
}

// The worded forms in order of priority: the first rule that matches anywhere in the text wins,
// even if another expression stands further left. "seit märz" must be caught here, because the
// month search in wortformen would turn it into March alone.
const std::vector<Regel>& wortregeln() {
  static const std::vector<Regel> regeln = [] {
    std::vector<Regel> v;
    // Keep a match from beginning or ending inside a word: the season "fall" must not be found in
    // "abfall" or "falls".
    const std::string B = "(?<![\\w])", E = "(?![\\w])";
    // 1 the last N days, weeks or months
    v.push_back({Regex(B + "(?:(?:in den|seit den|in the|over the|during the|within the|past|w ciągu|przez) )?"
                           "(?:letzte|letzten|last|past|ostatnie|ostatnich)\\s+(\\d+)\\s+"
                           "(tagen|tage|tag|wochen|woche|monaten|monate|monat|days|day|weeks|week|months|month|dni|"
                           "dzień|tygodnie|tygodni|tydzień|miesięcy|miesiące|miesiąc)" + E),
                 [](const Match& m, std::string&, const Datum& heute) {
                   const int n = zahl(m.group(1));
                   const auto einheit = m.group(2);
                   // Counts back from today and ends today: on 31 March 2025, "letzte 2 wochen"
                   // starts on 17 March.
                   return Zeitraum{plus_tage(heute, -static_cast<long>(n) * einheit_tage(einheit)), heute,
                                   einheit_name(einheit, n)};
                 }});
    // 2 this year
    v.push_back({Regex(B + "(?:dieses jahr|diesem jahr|im laufenden jahr|heuer|this year|w tym roku|"
                           "bieżąc\\w* rok\\w*|tego roku)" + E),
                 [](const Match&, std::string&, const Datum& heute) { return jahr(jahr_von(heute)); }});
    // 3 last year
    v.push_back({Regex(B + "(?:(?:(?:im|in dem) )?(?:letztes|letzten|vergangenes|vergangenen|voriges|vorigen)\\s+jahr|"
                           "vorjahr|last year|previous year|w\\s+(?:zeszłym|ubiegłym|poprzednim)\\s+roku|"
                           "(?:zeszłego|ubiegłego|poprzedniego)\\s+roku)" + E),
                 [](const Match&, std::string&, const Datum& heute) { return jahr(jahr_von(heute) - 1); }});
    // 4 this month
    v.push_back({Regex(B + "(?:diesen monat|diesem monat|im laufenden monat|this month|w tym miesiącu|"
                           "bieżąc\\w* miesiąc\\w*)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   // The whole calendar month, including the days after today; "this year" and
                   // "this quarter" work the same way.
                   return monat(jahr_von(heute), monat_von(heute));
                 }});
    // 5 last month
    v.push_back({Regex(B + "(?:(?:(?:im|in dem) )?(?:letzten|letzter|vergangenen|vorigen)\\s+monat|last month|"
                           "previous month|w\\s+(?:zeszłym|ubiegłym|poprzednim)\\s+miesiącu)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   const int m = monat_von(heute);
                   // January has no previous month in its own year: in January 2025 the result is
                   // December 2024.
                   return m == 1 ? monat(jahr_von(heute) - 1, 12) : monat(jahr_von(heute), m - 1);
                 }});
    // 6 this quarter
    v.push_back({Regex(B + "(?:(?:diesem|diesen|dieses|im laufenden)\\s+quartal|this quarter|w tym kwartale)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   // Integer division groups the months in threes: May gives (5 - 1) / 3 + 1 = 2.
                   return quartal(jahr_von(heute), (monat_von(heute) - 1) / 3 + 1);
                 }});
    // 7 last quarter
    v.push_back({Regex(B + "(?:(?:(?:im|in dem) )?(?:letzten|letztes|letzter|vergangenen|vergangenes|vorigen|"
                           "voriges)\\s+quartal|last quarter|previous quarter|"
                           "w\\s+(?:zeszłym|ubiegłym|poprzednim)\\s+kwartale)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   const int q = (monat_von(heute) - 1) / 3 + 1;
                   // The first quarter goes back across the turn of the year: February 2025 gives
                   // Q4 2024.
                   return q == 1 ? quartal(jahr_von(heute) - 1, 4) : quartal(jahr_von(heute), q - 1);
                 }});
    // 8 this week
    v.push_back({Regex(B + "(?:(?:diese|dieser|in dieser|im laufenden)\\s+woche|this week|w tym tygodniu)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   // Ends today and not on Sunday, unlike the current month or quarter.
                   return Zeitraum{montag(heute), heute, i18n::gettext("diese Woche")};
                 }});
    // 9 last week
    v.push_back({Regex(B + "(?:(?:in der )?(?:letzte|letzten|letzter|vergangene|vergangenen|vorige|vorigen)\\s+woche|"
                           "last week|previous week|w\\s+(?:zeszłym|ubiegłym|poprzednim)\\s+tygodniu)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   // From the Monday before this week's Monday to the Sunday six days later, a
                   // full week whatever day today is.
                   const auto mo = plus_tage(montag(heute), -7);
                   return Zeitraum{mo, plus_tage(mo, 6), i18n::gettext("vorige Woche")};
                 }});
    // 10 today
    v.push_back({Regex(B + "(?:heute|today|dzisiaj|dziś)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   return Zeitraum{heute, heute, i18n::gettext("heute")};
                 }});
    // 11 a season
    v.push_back({Regex(B + "(?:(?:im|in the|this|last|letzten|diesen|w|tego|zeszłego) )?"
                           "(frühling|frühjahr|spring|wiosn\\w*|sommer|summer|lato|latem|lecie|herbst|autumn|fall|"
                           "jesie\\w*|winter|zima|zimę|zimy|zimie)" + E),
                 [](const Match& m, std::string& rest, const Datum& heute) {
                   static const std::string_view NAMEN[] = {i18n::vormerken("Frühling"), i18n::vormerken("Sommer"),
                                                            i18n::vormerken("Herbst"), i18n::vormerken("Winter")};
                   const int z = jahreszeit(m.group(1));
                   // The year may stand anywhere in the question, not only right after the season.
                   // Taking it out of rest keeps it from being left over there as a second time
                   // expression.
                   const auto gegeben = gegebenes_jahr(rest);
                   int j = gegeben.value_or(jahr_von(heute));
                   Zeitraum out;
                   if (z == 3) {
                     // Winter is named after the year in which it ends: winter 2025 runs from 1
                     // December 2024 to 28 February 2025. Its start lies in the previous year, so
                     // the check for a future start is not needed here.
                     out = Zeitraum{datum(j - 1, 12, 1), monatsende(j, 2), {}};
                   } else {
                     // Maps 0, 1, 2 to March, June and September; each season lasts three full
                     // months.
                     const int start = 3 + 3 * z;
                     // Without a year the latest season already begun is meant: on 10 March 2025,
                     // "sommer" is June to August 2024. A year given by the user is kept even if
                     // it lies ahead.
                     if (!gegeben && ch::sys_days{datum(j, start, 1)} > ch::sys_days{heute}) --j;
                     out = Zeitraum{datum(j, start, 1), monatsende(j, start + 2), {}};
                   }
                   // Built after j is final, so the name shows the year that was really used.
                   out.name = i18n::gettext(NAMEN[z]) + " " + std::to_string(j);
                   return out;
                 }});
    // 12 yesterday
    v.push_back({Regex(B + "(?:gestern|yesterday|wczoraj)" + E),
                 [](const Match&, std::string&, const Datum& heute) {
                   const auto g = plus_tage(heute, -1);
                   return Zeitraum{g, g, i18n::gettext("gestern")};
                 }});
    // 13 a quarter
    v.push_back({Regex(B + "(?:q([1-4])|([1-4])\\.\\s?(?:quartal|kwarta\\w*)|"
                           "((?:erste|zweite|dritte|vierte)[sn]?)\\s+quartal|"
                           "(first|second|third|fourth|1st|2nd|3rd|4th)\\s+quarter|"
                           "((?:pierwsz|drug|trzeci|czwart)\\w*)\\s+kwarta\\w*)" + E),
                 [](const Match& m, std::string& rest, const Datum& heute) {
                   int q = 0;
                   // The five groups are alternatives, so exactly one is set; the first two hold a
                   // digit from 1 to 4, the others an ordinal word.
                   if (m.matched(1)) q = zahl(m.group(1));
                   else if (m.matched(2)) q = zahl(m.group(2));
                   else if (m.matched(3)) q = quartalsnummer(m.group(3));
                   else if (m.matched(4)) q = quartalsnummer(m.group(4));
                   else q = quartalsnummer(m.group(5));
                   const auto gegeben = gegebenes_jahr(rest);
                   int j = gegeben.value_or(jahr_von(heute));
                   // Same rule as for the seasons: on 10 March 2025, "q3" becomes Q3 2024, while
                   // "q1" stays in 2025 because it has begun.
                   if (!gegeben && ch::sys_days{datum(j, 3 * q - 2, 1)} > ch::sys_days{heute}) --j;
                   return quartal(j, q);
                 }});
    // 14 since a month or a year
    v.push_back({Regex(B + "(?:seit|since|od)\\s+(?:(" + alternativen(MONATE) + ")|(20\\d\\d))" + E +
                           "(?:\\s+(20\\d\\d)" + E + ")?"),
                 [](const Match& m, std::string&, const Datum& heute) {
                   // Only the beginning is set below; bis is left untouched, whereas lies ends a
                   // "seit" with an explicit date at today.
                   Zeitraum z;
                   if (m.matched(1)) {
                     const int mo = monat_von(MONATE, m.group(1));
                     // The current month still counts as this year: in March 2025, "seit märz"
                     // starts in March 2025 and "seit april" in April 2024. A year right behind
                     // the month is part of the match, so rest needs no further cut.
                     int j = m.matched(3) ? zahl(m.group(3))
                                          : (mo <= monat_von(heute) ? jahr_von(heute) : jahr_von(heute) - 1);
                     z.von = datum(j, mo, 1);
                     z.name = i18n::formatieren(i18n::gettext("seit %(monat)s %(jahr)s"),
                                                Json{{"monat", monatsname(mo)}, {"jahr", std::to_string(j)}});
                   } else {
                     const int j = zahl(m.group(2));
                     z.von = datum(j, 1, 1);
                     z.name = i18n::formatieren(i18n::gettext("seit %(jahr)s"), Json{{"jahr", std::to_string(j)}});
                   }
                   return z;
                 }});
    return v;
  }();
  return regeln;
}

}  // namespace

Datum monatsende(int j, int m) {
  // Lets the calendar find the last day, leap years included: February 2024 ends on the 29th. m
  // must be 1 to 12.
  return Datum{ch::year_month_day_last{ch::year{j}, ch::month_day_last{ch::month{static_cast<unsigned>(m)}}}};
}

// Both ends are part of the period, as in jahr and quartal.
Zeitraum monat(int j, int m) { return Zeitraum{datum(j, m, 1), monatsende(j, m), monatsname(m) + " " + std::to_string(j)}; }

Zeitraum jahr(int j) { return Zeitraum{datum(j, 1, 1), datum(j, 12, 31), std::to_string(j)}; }

Datum heute_lokal() {
  // The fallback applies only if the date string cannot be parsed; it takes the day from the
  // system clock in UTC, which around midnight can differ from the local day.
  auto d = models::parse_iso_date(util::heute_iso());
  return d ? *d : Datum{ch::floor<ch::days>(ch::system_clock::now())};
}

// Uses the larger list with the Polish forms, so it agrees with what wortformen accepts as a
// month.
bool ist_monatswort(std::string_view wort) { return monat_von(MONATE, wort) != 0; }

// The first pattern that matches settles the result, even when its date turns out to be invalid;
// later patterns are not tried then. The result holds a period, an error, or nothing if no
// explicit date was found, in which case rest is the unchanged text.
Gelesen lies(std::string_view text, const Datum& heute) {
  for (const auto& f : explizite_formen()) {
    auto m = f.re.search(text);
    if (!m) continue;
    Gelesen g;
    // Set before the dates are checked, so rest lacks the date words in the error cases too.
    g.rest = ohne_match(text, *m);
    const bool bereich = f.form == Form::bereich;
    const auto a = tag(*m, "a_", heute, false);
    if (a.fehler) {
      g.ergebnis = Fehler{*a.fehler};
      return g;
    }
    if (bereich) {
      // Read with ende = true, so that an end later this year is not moved back before its
      // beginning.
      const auto b = tag(*m, "b_", heute, true);
      if (b.fehler) {
        g.ergebnis = Fehler{*b.fehler};
        return g;
      }
      // Equal dates are allowed and give a period of one day.
      if (ch::sys_days{*a.datum} > ch::sys_days{*b.datum}) {
        g.ergebnis = Fehler{i18n::formatieren(
            i18n::gettext("Der Beginn %(von)s liegt nach dem Ende %(bis)s. Welchen Zeitraum meinen Sie?"),
            Json{{"von", datumstext::punktdatum(*a.datum)}, {"bis", datumstext::punktdatum(*b.datum)}})};
        return g;
      }
      g.ergebnis = Zeitraum{a.datum, b.datum, spanne(*a.datum, *b.datum)};
      return g;
    }
    switch (f.form) {
      case Form::seit:
        // Reached only with a written year, since tag has already moved a yearless date in the
        // future back.
        if (ch::sys_days{*a.datum} > ch::sys_days{heute}) {
          g.ergebnis = Fehler{i18n::formatieren(
              i18n::gettext("„seit %(datum)s“ liegt in der Zukunft. Welchen Zeitraum meinen Sie?"),
              Json{{"datum", datumstext::punktdatum(*a.datum)}})};
          return g;
        }
        g.ergebnis = Zeitraum{a.datum, heute, spanne(*a.datum, heute)};
        break;
      case Form::ab:
        // No upper end: unlike "seit", this form also takes in what is dated after today, and a
        // start in the future is accepted.
        g.ergebnis = Zeitraum{a.datum, std::nullopt,
                              i18n::formatieren(i18n::gettext("ab %(datum)s"), Json{{"datum", datumstext::punktdatum(*a.datum)}})};
        break;
      case Form::bis:
        g.ergebnis = Zeitraum{std::nullopt, a.datum,
                              i18n::formatieren(i18n::gettext("bis %(datum)s"), Json{{"datum", datumstext::punktdatum(*a.datum)}})};
        break;
      default:
        // Only Form::tag arrives here, because bereich has returned above; one day is both
        // beginning and end.
        g.ergebnis = Zeitraum{a.datum, a.datum, datumstext::punktdatum(*a.datum)};
    }
    return g;
  }
  return Gelesen{std::monostate{}, std::string(text)};
}

std::pair<std::optional<Zeitraum>, std::string> wortformen(std::string_view text, const Datum& heute) {
  for (const auto& r : wortregeln()) {
    auto m = r.re.search(text);
    if (!m) continue;
    std::string rest = ohne_match(text, *m);
    // lesen may take a year out of rest, so rest is returned only after this call.
    auto z = r.lesen(*m, rest, heute);
    return {z, rest};
  }
  // 15 the first word that is a month word
  static const Regex wort("[a-ząćęłńóśźżäöü]+");
  for (const auto& m : wort.finditer(text)) {
    // Looks up the whole run of letters, so "mai" inside a longer word does not count. Words that
    // are no month are skipped and the search goes on.
    const int mo = monat_von(MONATE, m.group());
    if (!mo) continue;
    std::string rest = ohne_match(text, m);
    const auto gegeben = gegebenes_jahr(rest);
    // A written year wins. Otherwise the latest such month that has begun is taken: in March 2025,
    // "november" means November 2024 and "märz" March 2025.
    const int j = gegeben ? *gegeben : (mo <= monat_von(heute) ? jahr_von(heute) : jahr_von(heute) - 1);
    return {monat(j, mo), rest};
  }
  // 16 a bare year
  if (auto m = jahr_re().search(text)) return {jahr(zahl(m->group(1))), ohne_match(text, *m)};
  return {std::nullopt, std::string(text)};
}

}  // namespace fendrel::zeitangaben
