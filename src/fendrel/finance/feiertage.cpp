/*
 * Works out which days banks are closed, from constant rule tables and two Easter calculations. A
 * region code is first reduced to a known calendar, then the table for that year and calendar is
 * built once and kept behind a mutex. The day questions read from that table and add the weekend
 * test, and the backward searches repeat this question day by day.
 */
#include "fendrel/finance/feiertage.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <utility>

namespace fendrel::feiertage {

namespace chr = std::chrono;

// The comparison is exact, including case, and "keine" counts as a listed code.
bool ist_kennung(std::string_view code) {
  return std::find(KENNUNGEN.begin(), KENNUNGEN.end(), code) != KENNUNGEN.end();
}

namespace {

// Decides in datum_der_regel how a rule becomes a date, and so which fields of the rule are read.
enum class Art { fest, ostern, orthodox, buss_und_bettag };

// One holiday rule: a fixed day, a day relative to (Gregorian or Orthodox)
// Easter Sunday, or the Wednesday before 23 November.
struct Regel {
  Art art;
  // Month and day matter for fixed rules; the other kinds leave both at 0.
  unsigned monat;
  unsigned tag;
  // Days from Easter Sunday, negative before it: -2 is Good Friday, 39 is Ascension Day.
  int versatz;
  std::string_view name;
  int ab_jahr = 0;  // first year the day is kept
};

constexpr Regel fest(unsigned m, unsigned t, std::string_view n, int ab = 0) { return {Art::fest, m, t, 0, n, ab}; }
constexpr Regel ostern(int v, std::string_view n) { return {Art::ostern, 0, 0, v, n}; }
constexpr Regel orthodox(int v, std::string_view n) { return {Art::orthodox, 0, 0, v, n}; }

constexpr Regel HEILIGE_DREI_KOENIGE = fest(1, 6, "Heilige Drei Könige");
// In 2024 Easter Sunday was 31 March, and 60 days later gives 30 May.
constexpr Regel FRONLEICHNAM = ostern(60, "Fronleichnam");
constexpr Regel ALLERHEILIGEN = fest(11, 1, "Allerheiligen");
constexpr Regel MARIAE_HIMMELFAHRT = fest(8, 15, "Mariä Himmelfahrt");
constexpr Regel FRAUENTAG = fest(3, 8, "Internationaler Frauentag");
constexpr Regel REFORMATIONSTAG = fest(10, 31, "Reformationstag");
constexpr Regel BUSS_UND_BETTAG = {Art::buss_und_bettag, 0, 0, 0, "Buß- und Bettag"};

// Entered first for each German calendar; the table of the state is then added on top.
constexpr Regel DEUTSCHLAND[] = {
    fest(1, 1, "Neujahr"),
    ostern(-2, "Karfreitag"),
    ostern(1, "Ostermontag"),
    fest(5, 1, "Tag der Arbeit"),
    ostern(39, "Christi Himmelfahrt"),
    ostern(50, "Pfingstmontag"),
    fest(10, 3, "Tag der Deutschen Einheit"),
    fest(12, 25, "Erster Weihnachtstag"),
    fest(12, 26, "Zweiter Weihnachtstag"),
};

constexpr Regel BW[] = {HEILIGE_DREI_KOENIGE, FRONLEICHNAM, ALLERHEILIGEN};
constexpr Regel BY[] = {HEILIGE_DREI_KOENIGE, FRONLEICHNAM, MARIAE_HIMMELFAHRT, ALLERHEILIGEN};
constexpr Regel BE[] = {FRAUENTAG};
constexpr Regel BB[] = {ostern(0, "Ostersonntag"), ostern(49, "Pfingstsonntag"), REFORMATIONSTAG};
constexpr Regel NUR_REFORMATION[] = {REFORMATIONSTAG};
constexpr Regel HE[] = {FRONLEICHNAM};
constexpr Regel MV[] = {FRAUENTAG, REFORMATIONSTAG};
constexpr Regel NW_RP[] = {FRONLEICHNAM, ALLERHEILIGEN};
constexpr Regel SL[] = {FRONLEICHNAM, MARIAE_HIMMELFAHRT, ALLERHEILIGEN};
constexpr Regel SN[] = {REFORMATIONSTAG, BUSS_UND_BETTAG};
constexpr Regel ST[] = {HEILIGE_DREI_KOENIGE, REFORMATIONSTAG};
constexpr Regel TH[] = {fest(9, 20, "Weltkindertag"), REFORMATIONSTAG};

// Keyed by the part after "DE-". The spans point to the constant arrays above, so states with the
// same days can share one.
const std::pair<std::string_view, std::span<const Regel>> LAENDER[] = {
    {"BW", BW}, {"BY", BY}, {"BE", BE},
    {"BB", BB}, {"HB", NUR_REFORMATION}, {"HH", NUR_REFORMATION},
    {"HE", HE}, {"MV", MV}, {"NI", NUR_REFORMATION},
    {"NW", NW_RP}, {"RP", NW_RP}, {"SL", SL},
    {"SN", SN}, {"ST", ST}, {"SH", NUR_REFORMATION},
    {"TH", TH},
};

constexpr Regel OESTERREICH[] = {
    fest(1, 1, "Neujahr"),
    HEILIGE_DREI_KOENIGE,
    ostern(1, "Ostermontag"),
    fest(5, 1, "Staatsfeiertag"),
    ostern(39, "Christi Himmelfahrt"),
    ostern(50, "Pfingstmontag"),
    FRONLEICHNAM,
    MARIAE_HIMMELFAHRT,
    fest(10, 26, "Nationalfeiertag"),
    ALLERHEILIGEN,
    fest(12, 8, "Mariä Empfängnis"),
    fest(12, 25, "Christtag"),
    fest(12, 26, "Stefanitag"),
};

constexpr Regel SCHWEIZ[] = {
    fest(1, 1, "Neujahr"),
    ostern(-2, "Karfreitag"),
    ostern(1, "Ostermontag"),
    ostern(39, "Auffahrt"),
    ostern(50, "Pfingstmontag"),
    fest(8, 1, "Bundesfeiertag"),
    fest(12, 25, "Weihnachten"),
    fest(12, 26, "Stephanstag"),
};

// Fixed days follow the Gregorian date while the movable ones hang on Orthodox Easter, so the two
// kinds can meet on one date.
constexpr Regel ZYPERN[] = {
    fest(1, 1, "Neujahr"),
    fest(1, 6, "Epiphanie"),
    orthodox(-48, "Rosenmontag (Kathara Deftera)"),
    fest(3, 25, "Griechischer Nationalfeiertag"),
    fest(4, 1, "Zyprischer Nationalfeiertag"),
    orthodox(-2, "Karfreitag (orthodox)"),
    orthodox(1, "Ostermontag (orthodox)"),
    fest(5, 1, "Tag der Arbeit"),
    orthodox(50, "Pfingstmontag (orthodox)"),
    MARIAE_HIMMELFAHRT,
    fest(10, 1, "Unabhängigkeitstag"),
    fest(10, 28, "Ochi-Tag"),
    fest(12, 25, "Weihnachten"),
    fest(12, 26, "Zweiter Weihnachtstag"),
};

// The last entry applies from 2025 on. Its place after the December days has no effect on the
// result, as the map orders by date.
constexpr Regel POLEN[] = {
    fest(1, 1, "Neujahr"),
    HEILIGE_DREI_KOENIGE,
    ostern(0, "Ostersonntag"),
    ostern(1, "Ostermontag"),
    fest(5, 1, "Tag der Arbeit"),
    fest(5, 3, "Tag der Verfassung"),
    ostern(49, "Pfingstsonntag"),
    FRONLEICHNAM,
    MARIAE_HIMMELFAHRT,
    ALLERHEILIGEN,
    fest(11, 11, "Unabhängigkeitstag"),
    fest(12, 25, "Erster Weihnachtstag"),
    fest(12, 26, "Zweiter Weihnachtstag"),
    fest(12, 24, "Heiligabend", 2025),
};

// Closing days of the European payment system, always from Gregorian Easter.
constexpr Regel TARGET2[] = {
    fest(1, 1, "Neujahr (TARGET2)"),
    ostern(-2, "Karfreitag (TARGET2)"),
    ostern(1, "Ostermontag (TARGET2)"),
    fest(5, 1, "Tag der Arbeit (TARGET2)"),
    fest(12, 25, "Weihnachten (TARGET2)"),
    fest(12, 26, "Zweiter Weihnachtstag (TARGET2)"),
};

// A calendar date has no day arithmetic of its own. The detour over sys_days carries correctly
// across month and year ends.
Datum plus_tage(const Datum& d, int tage) { return Datum{chr::sys_days{d} + chr::days{tage}}; }

// The Wednesday before 23 November (22 November itself when it is a Wednesday).
Datum buss_und_bettag(int jahr) {
  // At most six steps back, so the result lies between 16 and 22 November. In 2024 the 22nd was a
  // Friday, which leads to the 20th.
  Datum d{chr::year{jahr}, chr::November, chr::day{22}};
  while (chr::weekday{chr::sys_days{d}} != chr::Wednesday) d = plus_tage(d, -1);
  return d;
}

Datum datum_der_regel(const Regel& r, int jahr) {
  switch (r.art) {
    case Art::fest:
      return Datum{chr::year{jahr}, chr::month{r.monat}, chr::day{r.tag}};
    case Art::ostern:
      return plus_tage(ostersonntag(jahr), r.versatz);
    case Art::orthodox:
      return plus_tage(orthodoxes_ostern(jahr), r.versatz);
    case Art::buss_und_bettag:
      return buss_und_bettag(jahr);
  }
  return {};
}

// Later rules of one regional table overwrite earlier ones on a shared date.
void regeln_eintragen(Feiertagstabelle& t, std::span<const Regel> regeln, int jahr) {
  // In 2000 the Cypriot calendar has Orthodox Easter Monday on 1 May, so the later "Tag der
  // Arbeit" is the name that stays.
  for (const Regel& r : regeln)
    if (jahr >= r.ab_jahr) t[datum_der_regel(r, jahr)] = std::string(r.name);
}

// The calendar a code stands for: a listed code, "DE" for an unlisted
// German state code, "keine" for everything else.
std::string kalender(std::string_view region) {
  // Folding unknown codes together also keeps the memo small: "DE-XX" shares the entry of "DE".
  if (ist_kennung(region)) return std::string(region);
  if (region.substr(0, 3) == "DE-") return "DE";
  return "keine";
}

// Fills the table in layers: nationwide days, state days, then the TARGET2 days, which are added
// with emplace and so replace nothing. "keine" matches no branch and gets the last layer alone.
Feiertagstabelle berechnen(int jahr, const std::string& kal) {
  Feiertagstabelle t;
  // Outside these years the table stays empty, without even the TARGET2 days.
  if (jahr < 1 || jahr > 9999) return t;
  if (kal == "DE" || kal.substr(0, 3) == "DE-") {
    regeln_eintragen(t, DEUTSCHLAND, jahr);
    // "DE" has two characters and stops here; "DE-BW" goes on with "BW".
    if (kal.size() > 3) {
      const std::string_view land = std::string_view(kal).substr(3);
      for (const auto& [code, regeln] : LAENDER)
        if (code == land) regeln_eintragen(t, regeln, jahr);
    }
  } else if (kal == "AT") {
    regeln_eintragen(t, OESTERREICH, jahr);
  } else if (kal == "CH") {
    regeln_eintragen(t, SCHWEIZ, jahr);
  } else if (kal == "CY") {
    regeln_eintragen(t, ZYPERN, jahr);
  } else if (kal == "PL") {
    regeln_eintragen(t, POLEN, jahr);
  }
  // On a shared date the regional name stays.
  for (const Regel& r : TARGET2) t.emplace(datum_der_regel(r, jahr), std::string(r.name));
  return t;
}

// The % of C++ takes the sign of the dividend: -3 % 7 is -3, while this gives 4. The divisor must
// be positive.
int floor_mod(int a, int b) { return ((a % b) + b) % b; }

}  // namespace

// Entries are neither removed nor replaced, which is what keeps returned references valid. The
// lock is held during the calculation, so two threads do not build the same table twice; for the
// same reason berechnen must not call back into this function.
const Feiertagstabelle& feiertage(int jahr, std::string_view region) {
  static std::mutex mutex;
  static std::map<std::pair<int, std::string>, std::unique_ptr<const Feiertagstabelle>> memo;
  std::string kal = kalender(region);
  std::lock_guard<std::mutex> lock(mutex);
  auto& eintrag = memo[{jahr, kal}];
  if (!eintrag) eintrag = std::make_unique<const Feiertagstabelle>(berechnen(jahr, kal));
  return *eintrag;
}

std::optional<std::string> feiertag(const Datum& tag, std::string_view region) {
  // Looking into the table of the day's own year is enough, because no offset carries a movable
  // day out of its year.
  const auto& t = feiertage(static_cast<int>(tag.year()), region);
  const auto it = t.find(tag);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool bankarbeitstag(const Datum& tag, std::string_view region) {
  const unsigned wt = chr::weekday{chr::sys_days{tag}}.iso_encoding();  // Monday 1 .. Sunday 7
  return wt <= 5 && !feiertag(tag, region);
}

// With "DE", Easter Monday 1 April 2024 leads past the weekend and Good Friday to Thursday 28
// March.
Datum vorheriger_bankarbeitstag(const Datum& tag, std::string_view region) {
  Datum d = tag;
  while (!bankarbeitstag(d, region)) d = plus_tage(d, -1);
  return d;
}

// Two days back from Tuesday 2 April 2024 with "DE" is 27 March: the 28th counts as one, the 27th
// as two. An anzahl of zero or less returns the day itself, even if banks are closed on it.
Datum bankarbeitstage_zurueck(const Datum& tag, int anzahl, std::string_view region) {
  Datum d = tag;
  for (int gezaehlt = 0; gezaehlt < anzahl;) {
    d = plus_tage(d, -1);
    if (bankarbeitstag(d, region)) ++gezaehlt;
  }
  return d;
}

std::string grund(const Datum& tag, std::string_view region) {
  // Asked before the weekday, so a holiday on a Saturday is reported by its name.
  if (auto f = feiertag(tag, region)) return *f;
  const unsigned wt = chr::weekday{chr::sys_days{tag}}.iso_encoding();
  if (wt == 6) return "Samstag";
  if (wt == 7) return "Sonntag";
  return "";
}

std::string name(std::string_view region) {
  for (const auto& r : REGIONEN)
    if (r.code == region) return std::string(r.label);
  return std::string(region);
}

// "DE" counts as specific. An unlisted state code does not, although feiertage answers it with the
// nationwide days.
bool laenderspezifisch(std::string_view region) { return ist_kennung(region) && region != "keine"; }

Datum ostersonntag(int jahr) {
  // Anonymous Gregorian computus (Meeus, Jones, Butcher).
  const int a = floor_mod(jahr, 19);
  // For 2024: a is 10, b is 20 and c is 24.
  const int b = jahr / 100, c = floor_mod(jahr, 100);
  const int d = b / 4, e = floor_mod(b, 4);
  const int f = (b + 8) / 25;
  const int g = (b - f + 1) / 3;
  // The spring full moon falls h days after 21 March; 2024 gives 4, so 25 March.
  const int h = floor_mod(19 * a + b - d - g + 15, 30);
  const int i = c / 4, k = floor_mod(c, 4);
  // Days from the day after the full moon to the next Sunday, 0 to 6; 2024 gives 5.
  const int l = floor_mod(32 + 2 * e + 2 * i - h - k, 7);
  // Is 0 in most years; a 1 moves the date back by one week.
  const int m = (a + 11 * h + 22 * l) / 451;
  // 114 is 3 * 31 + 21 and stands for 22 March, so division gives the month and the remainder plus
  // 1 the day. For 2024, 4 + 5 + 114 = 123 gives month 3 and day 31.
  const int monat = (h + l - 7 * m + 114) / 31;
  const int tag = (h + l - 7 * m + 114) % 31 + 1;
  return Datum{chr::year{jahr}, chr::month{static_cast<unsigned>(monat)}, chr::day{static_cast<unsigned>(tag)}};
}

Datum orthodoxes_ostern(int jahr) {
  // Meeus's Julian computus, then 13 days from the Julian to the Gregorian calendar.
  const int a = floor_mod(jahr, 4), b = floor_mod(jahr, 7), c = floor_mod(jahr, 19);
  // For 2024, c is 10, so d is 205 % 30 = 25 and e below becomes 6. The sum 145 gives 22 April in
  // the Julian calendar.
  const int d = (19 * c + 15) % 30;
  const int e = floor_mod(2 * a + 4 * b - d + 34, 7);
  const int monat = (d + e + 114) / 31;
  const int tag = (d + e + 114) % 31 + 1;
  // The Julian date read as a Gregorian one, then shifted: both calendars
  // share month lengths around Easter, so the shift is plain day arithmetic.
  const Datum julianisch{chr::year{jahr}, chr::month{static_cast<unsigned>(monat)},
                         chr::day{static_cast<unsigned>(tag)}};
  // For 2024 this turns 22 April into 5 May.
  return plus_tage(julianisch, 13);
}

}  // namespace fendrel::feiertage
