/*
 * Turns the strings a model copied from a document into typed values and, on a separate path,
 * cleans recognised text in clean_ocr_text. normalize_extraction drives the parsers: it hands the
 * raw fields to them, and a parser that finds no value gives nullopt, except for the currency,
 * which falls back to a default. Amounts all pass through amount_rules, dates through a fixed
 * order of patterns that ends in make_date, and free text and IBANs are first screened by
 * ist_platzhalter. The parsers share constant tables and patterns, each built on the first call of
 * the function that holds it.
 */
#include "fendrel/values/normalize.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::normalize {

using util::Decimal;
using util::Regex;

namespace {

// ---------------------------------------------------------------- tables

// Currency text that may stand beside an amount. A word counts only as a
// whole word, so "12,50EUR" keeps its letters and is no amount.
const Regex& currency_marks() {
  // The optional point at the end belongs to the mark. Left behind, it would be taken for a
  // decimal separator: "Fr. 20" would become ". 20" and so 0.20 instead of 20.
  static const Regex re(
      "[€$£¥₽₺]|\\b(?:EURO|EUR|USD|GBP|CHF|PLN|ZŁ|ZL|CZK|HUF|SEK|NOK|DKK|FR|RUB|РУБ|TL|TRY)\\b\\.?",
      util::re_icase);
  return re;
}

// Order matters: the first token found inside a longer text wins.
const std::vector<std::pair<std::string, std::string>>& currency_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"€", "EUR"},   {"eur", "EUR"}, {"euro", "EUR"}, {"zł", "PLN"},  {"zl", "PLN"},
      {"pln", "PLN"}, {"$", "USD"},   {"usd", "USD"},  {"£", "GBP"},   {"gbp", "GBP"},
      {"chf", "CHF"}, {"fr.", "CHF"}, {"₽", "RUB"},    {"руб", "RUB"}, {"руб.", "RUB"},
      {"rub", "RUB"}, {"₺", "TRY"},   {"tl", "TRY"},   {"try", "TRY"},
  };
  return table;
}

// Keys of both maps are lower case and carry no trailing point, the form month_of_word brings a
// word into before it looks here.
struct MonthTables {
  std::unordered_map<std::string, int> names;
  std::unordered_map<std::string, int> abbreviations;
};

const MonthTables& month_tables() {
  static const MonthTables tables = [] {
    const std::array<std::vector<std::string>, 12> words = {{
        {"januar", "january", "styczeń", "stycznia", "janvier", "enero", "gennaio", "января"},
        {"februar", "february", "luty", "lutego", "février", "fevrier", "febrero", "febbraio", "февраля"},
        {"märz", "maerz", "march", "marzec", "marca", "mars", "marzo", "марта"},
        {"april", "kwiecień", "kwietnia", "avril", "abril", "aprile", "апреля"},
        {"mai", "may", "maj", "maja", "mayo", "maggio", "мая"},
        {"juni", "june", "czerwiec", "czerwca", "juin", "junio", "giugno", "июня"},
        {"juli", "july", "lipiec", "lipca", "juillet", "julio", "luglio", "июля"},
        {"august", "sierpień", "sierpnia", "août", "aout", "agosto", "августа"},
        {"september", "wrzesień", "września", "septembre", "septiembre", "setiembre", "settembre",
         "сентября"},
        {"oktober", "october", "październik", "października", "octobre", "octubre", "ottobre", "октября"},
        {"november", "listopad", "listopada", "novembre", "noviembre", "ноября"},
        {"dezember", "december", "grudzień", "grudnia", "décembre", "decembre", "diciembre", "dicembre",
         "декабря"},
    }};
    MonthTables t;
    // A set per prefix, because several words of one month may share it: march, marzec and mars
    // all add 3 under "mar", which still counts as one month.
    std::map<std::string, std::set<int>> prefixes;
    for (int m = 0; m < 12; ++m) {
      for (const auto& w : words[m]) {
        t.names[w] = m + 1;
        // Cut by code points, not bytes: three bytes of "październik" would end inside the "ź".
        prefixes[util::substr_cp(w, 0, 3)].insert(m + 1);
      }
    }
    // A prefix shared by two months ("jui": juin, juillet) abbreviates neither.
    for (const auto& [prefix, months] : prefixes) {
      if (months.size() == 1) t.abbreviations[prefix] = *months.begin();
    }
    // "juil" needs its own entry because "jui" is left out above. With it "juil." gives 7, while
    // "juin" is found as a full name.
    t.abbreviations["juil"] = 7;
    t.abbreviations["janv"] = 1;
    t.abbreviations["févr"] = 2;
    t.abbreviations["sept"] = 9;
    return t;
  }();
  return tables;
}

// Keys must be lower case, since parse_country lowers the text before the lookup. "uk" has to
// stand here: the two-letter rule alone would return "UK", not "GB".
const std::unordered_map<std::string, std::string>& country_words() {
  static const std::unordered_map<std::string, std::string> table = {
      {"deutschland", "DE"}, {"germany", "DE"},  {"niemcy", "DE"},     {"polen", "PL"},
      {"polska", "PL"},      {"poland", "PL"},   {"zypern", "CY"},     {"cyprus", "CY"},
      {"cypr", "CY"},        {"österreich", "AT"}, {"austria", "AT"},  {"schweiz", "CH"},
      {"switzerland", "CH"}, {"vereinigtes königreich", "GB"}, {"united kingdom", "GB"},
      {"uk", "GB"},
  };
  return table;
}

// Lower case, only a-z, 0-9 and "/" kept.
std::string reduce_placeholder(std::string_view text) {
  std::string out;
  for (char c : util::lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/') out += c;
  }
  return out;
}

// The words go through the same reduction as the text they are compared with, so "keine angabe" is
// stored as "keineangabe". "n/a" and "na" are two entries because the reduction keeps the slash;
// "N.A." meets the second.
const std::set<std::string>& placeholder_forms() {
  static const std::set<std::string> forms = [] {
    const char* words[] = {"—",       "--",        "???",     "n/a",     "keine angabe", "not available",
                           "not specified", "string or null", "nicht angegeben", "-", "?", "na",
                           "nil",     "str",       "tbd",     "xxx",     "none",     "null",
                           "text",    "string",    "example", "unknown", "beispiel", "unbekannt",
                           "placeholder"};
    std::set<std::string> s;
    for (const char* w : words) s.insert(reduce_placeholder(w));
    return s;
  }();
  return forms;
}

// Number of a run of decimal digits of any script; -1 when not all digits
// or too long to matter.
long long digits_value(std::string_view digits) {
  long long v = 0;
  int n = 0;
  for (char32_t c : util::to_u32(digits)) {
    int d = util::digit_value(c);
    // The cap counts leading zeros too and keeps v below 10^9. The -1 is no valid year, month or
    // day, so make_date refuses it without a separate test.
    if (d < 0 || ++n > 9) return -1;
    v = v * 10 + d;
  }
  return n == 0 ? -1 : v;
}


// ----------------------------------------------------------------- dates

enum class DateOutcome { no_match, found, impossible };

// date means something only when outcome is found; otherwise it is just the default value.
struct DateTry {
  DateOutcome outcome = DateOutcome::no_match;
  Date date{};
};

DateTry make_date(long long y, long long m, long long d) {
  DateTry t;
  // The range test comes before the casts below, because the chrono types store small integers and
  // a value such as -1 or 300 would not survive the conversion.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) {
    t.outcome = DateOutcome::impossible;
    return t;
  }
  Date date{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
            std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month does not have, with leap years counted: 31.02.2026 and 29.02.2025 end
  // here, 29.02.2024 passes.
  if (!date.ok()) {
    t.outcome = DateOutcome::impossible;
    return t;
  }
  t.outcome = DateOutcome::found;
  t.date = date;
  return t;
}

const Regex& re_year_first() {
  static const Regex re("\\b(\\d{4})[-./](\\d{1,2})[-./](\\d{1,2})\\b");
  return re;
}
const Regex& re_day_first() {
  static const Regex re("\\b(\\d{1,2})[-./](\\d{1,2})[-./](\\d{4})\\b");
  return re;
}
// Slashes only, so a date with points or hyphens is never read with the month in front.
const Regex& re_month_first() {
  static const Regex re("\\b(\\d{1,2})/(\\d{1,2})/(\\d{4})\\b");
  return re;
}
// No hyphen among the separators: "05-03-26" matches none of the patterns and gives no date.
const Regex& re_short_year() {
  static const Regex re("\\b(\\d{1,2})[./](\\d{1,2})[./](\\d{2})\\b");
  return re;
}
// Takes "5. März 2026", "1er mars 2026" and "5 de marzo de 2026". The word may be anything made of
// letters; month_of_word decides whether it is a month.
const Regex& re_day_word_year() {
  static const Regex re(
      "\\b(\\d{1,2})(?:er|\\.)?\\s+(?:(?i:de)\\s+)?(\\p{L}+\\.?)\\s+(?:(?i:de)\\s+)?(\\d{4})\\b");
  return re;
}
// The lookbehind makes the word begin at the start of its token, so the letters in "3March 5,
// 2026" do not count as a word of their own.
const Regex& re_word_day_year() {
  static const Regex re("(?<![\\w])(\\p{L}+\\.?)\\s+(\\d{1,2}),?\\s+(\\d{4})\\b");
  return re;
}

// ----------------------------------------------------------------- amounts

std::optional<Decimal> amount_rules(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const std::string blanked = currency_marks().sub(" ", text);
  const std::u32string chars = util::to_u32(blanked);
  for (char32_t c : chars) {
    // One letter left after the marks are blanked refuses the whole text, so "12 Stück" is no
    // amount and not 12.
    if (util::is_alpha(c)) return std::nullopt;
  }
  // Keep digits (of any script, as ASCII), separators, signs and spaces.
  std::string kept;
  // Characters outside this list are dropped, not refused: "*12,50*" reads as 12,50.
  for (char32_t c : chars) {
    int d = util::digit_value(c);
    if (d >= 0) {
      kept += static_cast<char>('0' + d);
    } else if (c == ',' || c == '.' || c == '-' || c == '(' || c == ')' || c == '\'' || c == ' ') {
      kept += static_cast<char>(c);
    } else if (c == 0xA0) {
      kept += ' ';  // no-break space: a space for every later step
    }
  }
  auto trim = [](std::string s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    const auto e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
  };
  // Trimmed before the sign test, which looks at the first character: "€ -12,50" has become "
  // -12,50" and would otherwise lose its minus.
  kept = trim(kept);
  const bool negative = (kept.find('(') != std::string::npos && kept.find(')') != std::string::npos) ||
                        (!kept.empty() && kept.front() == '-');
  std::string s;
  for (char c : kept) {
    if (c == '(' || c == ')' || c == '-') continue;
    // An apostrophe groups thousands, as in "1'299.00". As a space it disappears with the other
    // spaces when compact is built.
    s += (c == '\'') ? ' ' : c;
  }
  s = trim(s);
  // Also ends texts made of a mark or sign alone, such as "€" or "-". From here on s holds at
  // least one digit.
  if (s.find_first_of("0123456789") == std::string::npos) return std::nullopt;

  const bool has_point = s.find('.') != std::string::npos;
  const bool has_comma = s.find(',') != std::string::npos;
  char decimal_sep = 0;
  if (has_point && has_comma) {
    // With both present, the one further right is the decimal separator and the other groups
    // thousands: "1.234,56" gives ',' and "1,234.56" gives '.'.
    decimal_sep = s.rfind('.') > s.rfind(',') ? '.' : ',';
  } else if (has_point || has_comma) {
    const char sep = has_point ? '.' : ',';
    auto no_spaces = [](std::string_view v) {
      std::string out;
      for (char c : v)
        if (c != ' ') out += c;
      return out;
    };
    // Spaces go first because the lengths of head and tail stand for digit counts in the tests
    // below.
    const std::string head = no_spaces(std::string_view(s).substr(0, s.find(sep)));
    const std::string tail = no_spaces(std::string_view(s).substr(s.rfind(sep) + 1));
    const auto count = std::count(s.begin(), s.end(), sep);
    if (tail.size() == 3 && count == 1 && head.size() <= 3) {
      // One separator before exactly three digits is ambiguous. "1.234" is read as grouped, 1234,
      // but a head of "0" or nothing cannot be a thousands group, so "0,125" and ".125" stay
      // 0.125.
      decimal_sep = (!head.empty() && head != "0") ? 0 : sep;
    } else if (count > 1) {
      // A number has one decimal separator at most, so a repeated one groups: "1.234.567" is
      // 1234567.
      decimal_sep = 0;
    } else {
      // The plain case: "12,50" is 12.50, and "1234,567" is 1234.567, because a head of four
      // digits is no first group of thousands.
      decimal_sep = sep;
    }
  }

  std::string compact;
  for (char c : s)
    if (c != ' ') compact += c;
  std::string int_part, frac_part;
  if (decimal_sep) {
    const auto at = compact.rfind(decimal_sep);
    for (char c : compact.substr(0, at))
      if (c != '.' && c != ',') int_part += c;
    frac_part = compact.substr(at + 1);
    // Lets ".50" stand as 0.50; the test below refuses an empty integer part.
    if (int_part.empty()) int_part = "0";
  } else {
    for (char c : compact)
      if (c != '.' && c != ',') int_part += c;
  }
  if (int_part.empty() || int_part.find_first_not_of("0123456789") != std::string::npos ||
      frac_part.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  // Digits of the unscaled value: leading zeros do not count, trailing zeros
  // after the point do.
  std::string digits = int_part + frac_part;
  // An amount of zero has no other digit to start from, so "0,00" becomes the single digit "0" and
  // not an empty string.
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? std::string("0") : digits.substr(first);
  if (static_cast<int>(digits.size()) > MAX_STELLEN) return std::nullopt;
  // The limit just above keeps the coefficient below 10^15, so this loop cannot overflow.
  // "1.234,56" gives coefficient 123456 with two decimals, "12,50" gives 1250 with two.
  __int128 coefficient = 0;
  for (char c : digits) coefficient = coefficient * 10 + (c - '0');
  if (negative) coefficient = -coefficient;
  try {
    return Decimal::from_parts(coefficient, static_cast<int>(frac_part.size()));
  } catch (const util::DecimalError&) {
    return std::nullopt;  // thousands of decimals: beyond any exact arithmetic
  }
}

}  // namespace

// ------------------------------------------------------------------ public

std::optional<Decimal> parse_amount(std::string_view text) { return amount_rules(text); }
std::optional<Decimal> parse_decimal(std::string_view text) { return amount_rules(text); }

// Tries the whole text first, as a known token and then as a code of three letters, and only then
// looks for a token inside it. The default is returned as the caller gave it, without a check.
std::string parse_currency(std::string_view text, std::string_view default_code) {
  if (text.empty()) return std::string(default_code);
  const std::string stripped = util::strip(text);
  const std::string low = util::lower(stripped);
  // Tested before the three-letter rule, which would return "LCY" as if it were a currency code.
  if (low == "lcy") return std::string(default_code);
  for (const auto& [token, code] : currency_table()) {
    if (low == token) return code;
  }
  const std::string up = util::upper(stripped);
  // Any three ASCII letters pass, so "nzd" gives "NZD" though the table lacks it. size() counts
  // bytes, and a sign like "₹" also has three, hence the letter test.
  if (up.size() == 3 && std::all_of(up.begin(), up.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return up;
  }
  const std::string lowered_all = util::lower(text);
  for (const auto& [token, code] : currency_table()) {
    if (lowered_all.find(token) != std::string::npos) return code;
  }
  return std::string(default_code);
}

// Goes from strict to loose: the full name, the word as an abbreviation, then its first four and
// its first three letters. A misspelt "Dezembr" still gives 12 through "dez".
int month_of_word(std::string_view word) {
  std::string w = util::lower(word);
  while (!w.empty() && w.back() == '.') w.pop_back();
  const auto& t = month_tables();
  if (auto it = t.names.find(w); it != t.names.end()) return it->second;
  if (auto it = t.abbreviations.find(w); it != t.abbreviations.end()) return it->second;
  // Four letters come before three, since the shorter prefix may be missing as ambiguous: "juill"
  // is found only through "juil".
  if (auto it = t.abbreviations.find(util::substr_cp(w, 0, 4)); it != t.abbreviations.end()) return it->second;
  if (util::codepoint_length(w) >= 3) {
    if (auto it = t.abbreviations.find(util::substr_cp(w, 0, 3)); it != t.abbreviations.end()) return it->second;
  }
  return 0;
}

std::optional<Date> parse_date_string(std::string_view raw) {
  const std::string text = util::strip(raw);
  if (text.empty()) return std::nullopt;
  auto num = [](const util::Match& m, int g) { return digits_value(m.group(g)); };

  const auto finish = [](const DateTry& t) -> std::optional<Date> {
    if (t.outcome == DateOutcome::found) return t.date;
    return std::nullopt;
  };

  // The first pattern that applies decides. If its numbers form no real date the result is absent,
  // and later patterns are not tried on the same text.
  if (auto m = re_year_first().search(text)) return finish(make_date(num(*m, 1), num(*m, 2), num(*m, 3)));
  // Day before month is the default reading, so "05/03/2026" is 5 March. A middle number above 12
  // cannot be a month and leaves the text to the next pattern.
  if (auto m = re_day_first().search(text); m && num(*m, 2) <= 12) {
    return finish(make_date(num(*m, 3), num(*m, 2), num(*m, 1)));
  }
  // Reached by "03/25/2026": 25 must be the day, which makes it 25 March.
  if (auto m = re_month_first().search(text); m && num(*m, 2) > 12) {
    return finish(make_date(num(*m, 3), num(*m, 1), num(*m, 2)));
  }
  if (auto m = re_short_year().search(text)) {
    const long long y = num(*m, 3);
    // Two-digit years all fall in 2000 to 2099. The test for a negative y is needed because 2000 +
    // -1 would turn an unreadable number into the valid year 1999.
    return finish(make_date(y < 0 ? -1 : 2000 + y, num(*m, 2), num(*m, 1)));
  }
  if (auto m = re_day_word_year().search(text)) {
    // A word that names no month does not end the search; the pattern with the word in front still
    // gets its turn.
    if (int month = month_of_word(m->group(2)); month > 0) {
      return finish(make_date(num(*m, 3), month, num(*m, 1)));
    }
  }
  if (auto m = re_word_day_year().search(text)) {
    if (int month = month_of_word(m->group(1)); month > 0) {
      return finish(make_date(num(*m, 3), month, num(*m, 2)));
    }
  }
  return std::nullopt;
}

// The rate stays text and is not checked against any range. Zeros that carry no value are cut on
// both sides, so "19,00 %", "019" and "19" all give "19" and can be compared as strings.
std::optional<std::string> parse_vat_rate(std::string_view text) {
  static const Regex re("(\\d+)(?:[.,](\\d+))?");
  auto m = re.search(text);
  if (!m) return std::nullopt;
  auto ascii = [](std::string_view digits) {
    std::string out;
    // digit_value gives a negative number for what it does not know as a digit; max() keeps the
    // result at '0' instead of the character before it.
    for (char32_t c : util::to_u32(digits)) out += static_cast<char>('0' + std::max(0, util::digit_value(c)));
    return out;
  };
  std::string whole = ascii(m->group(1));
  std::string frac = m->matched(2) ? ascii(m->group(2)) : std::string();
  const auto first = whole.find_first_not_of('0');
  whole = first == std::string::npos ? std::string("0") : whole.substr(first);
  const auto last = frac.find_last_not_of('0');
  frac = last == std::string::npos ? std::string() : frac.substr(0, last + 1);
  return frac.empty() ? whole : whole + "." + frac;
}

std::optional<std::string> normalize_iban(std::string_view text) {
  // Without this test "N/A" would pass as an IBAN, since the loop below drops only spaces, points
  // and hyphens.
  if (ist_platzhalter(text)) return std::nullopt;
  std::u32string kept;
  for (char32_t c : util::to_u32(text)) {
    if (util::is_space(c) || c == '.' || c == '-') continue;
    kept += c;
  }
  std::string out = util::upper(util::from_u32(kept));
  if (out.empty()) return std::nullopt;
  return out;
}

bool iban_gueltig(std::string_view text) {
  // Admits 14 to 34 characters, whatever the country. The steps below depend on it: substr(4)
  // needs the length, and the letter values need pure A-Z and 0-9.
  static const Regex shape("[A-Z]{2}[0-9]{2}[A-Z0-9]{10,30}");
  const auto compact = normalize_iban(text);
  if (!compact || !shape.fullmatch(*compact)) return false;
  // The standard puts the country code and check digits at the end before the number is divided.
  const std::string moved = compact->substr(4) + compact->substr(0, 4);
  int rest = 0;
  for (char c : moved) {
    const int value = (c >= '0' && c <= '9') ? c - '0' : c - 'A' + 10;
    // Works character by character, because the whole number fits no integer type. A letter stands
    // for two digits (A = 10 to Z = 35) and so shifts the remainder by 100: remainder 5 followed
    // by B gives 511, which leaves 26. The values stay below 10000.
    rest = value >= 10 ? (rest * 100 + value) % 97 : (rest * 10 + value) % 97;
  }
  return rest == 1;
}

std::optional<std::string> parse_country(std::string_view text) {
  const std::string stripped = util::strip(text);
  const auto& words = country_words();
  if (auto it = words.find(util::lower(stripped)); it != words.end()) return it->second;
  // Two bytes can also be one accented letter, which the letter test refuses. Any two ASCII
  // letters pass; they are not looked up in a list of countries.
  if (stripped.size() == 2 && std::all_of(stripped.begin(), stripped.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      })) {
    return util::upper(stripped);
  }
  return std::nullopt;
}

bool ist_platzhalter(std::string_view text) {
  const std::string reduced = reduce_placeholder(text);
  if (reduced.empty()) return true;
  if (placeholder_forms().count(reduced)) return true;
  // Covers runs of x longer than the listed "xxx". Two of them are not enough, so "XX" stays a
  // value.
  return reduced.size() >= 3 && reduced.find_first_not_of('x') == std::string::npos;
}

std::optional<std::string> clean_string(std::string_view text) {
  std::string joined;
  for (const auto& word : util::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Tested on the joined words, so a placeholder spread over several spaces or lines is still
  // recognised.
  if (joined.empty() || ist_platzhalter(joined)) return std::nullopt;
  return joined;
}

std::string clean_ocr_text(std::string_view text) {
  const std::u32string composed = util::to_u32(util::nfc(text));
  // Lines split at every line boundary (see bank::intern::zeilen); control characters go first.
  std::vector<std::u32string> lines(1);
  for (std::size_t i = 0; i < composed.size(); ++i) {
    const char32_t c = composed[i];
    // Tab, line feed and carriage return are left out of these ranges because the steps below
    // still need them.
    if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F)) continue;
    if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
      // Takes "\r\n" as one boundary; counted twice, it would put an empty line after every line.
      if (c == '\r' && i + 1 < composed.size() && composed[i + 1] == '\n') ++i;
      lines.emplace_back();
      continue;
    }
    lines.back() += c;
  }
  std::u32string out;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::u32string line;
    bool in_run = false;
    for (char32_t c : lines[n]) {
      // Only spaces and tabs collapse. Another kind of space, such as U+00A0, stays as it is
      // between two words.
      if (c == ' ' || c == '\t') {
        if (!in_run) line += ' ';
        in_run = true;
      } else {
        line += c;
        in_run = false;
      }
    }
    // Each line is trimmed before the newlines are counted, so a line of spaces alone counts as
    // empty.
    std::size_t b = 0, e = line.size();
    while (b < e && util::is_space(line[b])) ++b;
    while (e > b && util::is_space(line[e - 1])) --e;
    if (n) out += U'\n';
    out.append(line, b, e - b);
  }
  // At most one empty line in a row, then trim the whole text.
  std::u32string squeezed;
  std::size_t newlines = 0;
  for (char32_t c : out) {
    if (c == '\n') {
      // Two newlines in a row make one empty line, and further ones are dropped: "a\n\n\n\nb"
      // becomes "a\n\nb".
      if (++newlines <= 2) squeezed += c;
    } else {
      newlines = 0;
      squeezed += c;
    }
  }
  std::size_t b = 0, e = squeezed.size();
  while (b < e && util::is_space(squeezed[b])) ++b;
  while (e > b && util::is_space(squeezed[e - 1])) --e;
  return util::from_u32(squeezed.substr(b, e - b));
}

models::Extraction normalize_extraction(const models::RawExtraction& raw,
                                        const models::LlmClassification& classification,
                                        const models::DocType& document_type, std::string_view default_currency,
                                        std::optional<std::string> model_name) {
  models::Extraction e;
  e.document_type = document_type;
  // A missing confidence becomes 0.0, the same value as an explicit zero; the result does not tell
  // them apart.
  e.confidence = classification.confidence.value_or(0.0);
  e.language = classification.language;
  e.document_date = parse_date_string(raw.document_date);
  e.payment_due_date = parse_date_string(raw.payment_due_date);
  e.payment_date = parse_date_string(raw.payment_date);
  e.invoice_number = clean_string(raw.invoice_number);
  e.supplier = clean_string(raw.supplier);
  e.customer = clean_string(raw.customer);
  e.description = clean_string(raw.description);
  e.tax_number = clean_string(raw.tax_number);
  e.company_registration_number = clean_string(raw.company_registration_number);
  // A header amount that parses is kept even when it is zero. Only an absent one can be filled
  // from the line items further down.
  e.net_amount = parse_amount(raw.net_amount);
  e.vat_amount = parse_amount(raw.vat_amount);
  e.gross_amount = parse_amount(raw.gross_amount);
  e.vat_rate = parse_vat_rate(raw.vat_rate);
  e.currency = parse_currency(raw.currency, default_currency);
  e.iban = normalize_iban(raw.iban);
  e.country = parse_country(raw.country);
  e.model_name = std::move(model_name);

  int64_t position = 0;
  for (const auto& r : raw.line_items) {
    models::LineItem item;
    item.description = clean_string(r.description);
    item.quantity = parse_decimal(r.quantity);
    item.unit_price = parse_decimal(r.unit_price);
    item.net_amount = parse_amount(r.net_amount);
    item.vat_amount = parse_amount(r.vat_amount);
    item.gross_amount = parse_amount(r.gross_amount);
    item.vat_rate = parse_vat_rate(r.vat_rate);
    if (!item.description && !item.quantity && !item.unit_price && !item.net_amount && !item.vat_amount &&
        !item.gross_amount && !item.vat_rate) {
      continue;
    }
    // Counted up only for items that are kept, so positions run 1, 2, 3 without gaps even when an
    // empty item stood between them.
    item.position = ++position;
    e.line_items.push_back(std::move(item));
  }

  // Without this test an empty list would run the loop zero times and return the starting value as
  // if it were a total.
  if (!e.line_items.empty()) {
    // The member pointer lets one loop serve all three amounts, and each is decided on its own:
    // net may be filled while VAT stays absent.
    auto sum_if_all = [&](std::optional<Decimal> models::LineItem::*member) -> std::optional<Decimal> {
      Decimal sum;
      try {
        for (const auto& item : e.line_items) {
          // One item without the amount makes the sum absent, because a partial sum would pass for
          // a total that is too low.
          if (!(item.*member)) return std::nullopt;
          sum += *(item.*member);
        }
      } catch (const std::exception&) {
        return std::nullopt;
      }
      return sum;
    };
    if (!e.gross_amount) e.gross_amount = sum_if_all(&models::LineItem::gross_amount);
    if (!e.net_amount) e.net_amount = sum_if_all(&models::LineItem::net_amount);
    if (!e.vat_amount) e.vat_amount = sum_if_all(&models::LineItem::vat_amount);
  }
  return e;
}

}  // namespace fendrel::normalize
