/*
 * Decodes uploaded bytes to text, picks the reader for a bank statement and checks that its result
 * is plausible. The path runs from text_aus_bytes through erkenne_profil to lies_auszug, which
 * calls a reader through the function pointers in LESER, or the CSV reader directly when a column
 * map is given. The rest serves such readers: line splitting, parsing of German amounts and dates,
 * the search for the IBAN, and the check of running balances. The parsers report unreadable input
 * as an absent value, whereas lies_auszug throws LeseFehler. Several helpers return views or byte
 * ranges into the caller's text, so that text must outlive them.
 */
#include "fendrel/bank/leser.hpp"

#include <algorithm>
#include <set>


#include "fendrel/bank/formate.hpp"
#include "fendrel/bank/leser_intern.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/core/logging_setup.hpp"

namespace fendrel::bank {

namespace {
// The program's logger: its lines reach processing.log, the console only as -v says.
logging_setup::Logger& protokoll() {
  // Built on the first call, so no logger is requested during static initialization.
  static logging_setup::Logger l = logging_setup::get_logger("bank.leser");
  return l;
}
}  // namespace

namespace chr = std::chrono;
using util::Decimal;

// Position matters: erkenne_profil takes the first match, so a new specific format must stand
// before csv. The cast names the overload of lies_csv without a column map.
const std::array<Profil, 6> LESER = {{
    {"camt053", &erkennt_camt, &lies_camt},
    {"mt940", &erkennt_mt940, &lies_mt940},
    {"ing_umsatzanzeige", &erkennt_ing_umsatz, &lies_ing_umsatz},
    {"ing_giro", &erkennt_ing_giro, &lies_ing_giro},
    {"eurobank_cy", &erkennt_eurobank_cy, &lies_eurobank_cy},
    {"csv", &erkennt_csv, static_cast<Leser>(&lies_csv)},
}};

// ------------------------------------------------------------ text helpers

namespace intern {

// The returned views point into t and exclude the line break. Empty lines inside the text are
// kept, but a final break adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> zeilen(std::string_view t) {
  std::vector<std::string_view> out;
  size_t anfang = 0, i = 0;
  const size_t n = t.size();
  // Closes the line at bis and starts the next at weiter; the gap between them is the break
  // itself, one to three bytes long.
  auto ende = [&](size_t bis, size_t weiter) {
    out.push_back(t.substr(anfang, bis - anfang));
    anfang = i = weiter;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      ende(i, i + 1);
    } else if (c == '\r') {
      // CR LF counts as one break; otherwise each Windows line would be followed by an empty one.
      ende(i, (i + 1 < n && t[i + 1] == '\n') ? i + 2 : i + 1);
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(t[i + 1]) == 0x85) {
      // U+0085 (next line) in UTF-8. Both bytes must match, because 0xC2 also begins ordinary
      // characters.
      ende(i, i + 2);
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
      // U+2028 and U+2029, the Unicode line and paragraph separators, take three bytes each.
      ende(i, i + 3);
    } else {
      ++i;
    }
  }
  if (anfang < n) out.push_back(t.substr(anfang));
  return out;
}

std::string kopf(std::string_view text, size_t zeichen) { return util::truncate_cp(text, zeichen); }

// Spaces go only between pieces, so leading and trailing white space disappears and a blank input
// gives an empty string.
std::string leerraum_zusammen(std::string_view s) {
  std::string out;
  for (const auto& teil : util::split_whitespace(s)) {
    if (!out.empty()) out += ' ';
    out += teil;
  }
  return out;
}

std::optional<std::string> nicht_leer(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Strips repeated quotes at both ends but keeps inner ones: ""a"b" becomes a"b.
std::string ohne_anfuehrung(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool hat_ziffer(std::string_view s) {
  for (char32_t c : util::to_u32(s))
    if (util::is_digit(c)) return true;
  return false;
}

}  // namespace intern

using namespace intern;

// An entry of another type is skipped on its own and the remaining entries still count. A whole
// number becomes its digits, so 3 and "3" mean the same column.
Spaltenzuordnung spalten_aus_json(const util::Json& j) {
  Spaltenzuordnung out;
  if (!j.is_object()) return out;
  for (const auto& [k, v] : j.items()) {
    if (v.is_string())
      out[k] = v.get<std::string>();
    else if (v.is_number_integer())
      out[k] = std::to_string(v.get<long long>());
  }
  return out;
}

// ------------------------------------------------------------ bytes to text

namespace {

// Windows-1252 0x80..0x9F; 0 marks the five bytes the code page leaves undefined.
constexpr char32_t CP1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Outside 0x80..0x9F the code page agrees with Latin-1, so the byte value already is the code
// point. Byte 0x80 becomes U+20AC, while 0x81 makes the whole conversion absent instead of
// dropping one character.
std::optional<std::string> aus_cp1252(std::string_view bytes) {
  std::u32string u;
  u.reserve(bytes.size());
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    char32_t c = b;
    if (b >= 0x80 && b <= 0x9F) {
      c = CP1252[b - 0x80];
      if (c == 0) return std::nullopt;
    }
    u.push_back(c);
  }
  return util::from_u32(u);
}

std::string_view ohne_bom(std::string_view s) {
  if (beginnt_mit(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

}  // namespace

// UTF-8 must be tried first: Windows-1252 accepts nearly any bytes and would turn the two bytes of
// "ü" into two characters. The last step is reached only by invalid UTF-8 that also contains a
// byte undefined in Windows-1252.
std::string text_aus_bytes(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(ohne_bom(bytes));
  if (auto t = aus_cp1252(bytes)) return *t;
  return std::string(ohne_bom(util::sanitize_utf8(bytes)));
}

// ------------------------------------------------------------ registry

std::optional<std::string> erkenne_profil(std::string_view text) {
  for (const Profil& p : LESER) {
    try {
      if (p.erkennt(text)) return std::string(p.name);
    } catch (const std::exception& e) {
      // One failing detector must not keep the later profiles from being tried.
      protokoll()->warn("Profilerkennung {} fehlgeschlagen: {}", p.name, e.what());
    }
  }
  return std::nullopt;
}

namespace {

// A month without movements: the standard formats say so with balances and
// no booking element at all. A file whose booking lines were all unreadable
// is not empty.
bool ohne_buchungszeilen(std::string_view profil, std::string_view text) {
  if (profil == "mt940") {
    // The tag counts only at the start of a line, so the same characters within running text are
    // no booking.
    static const util::Regex re(R"((^|\n|\r):61:)");
    return !re.search(text);
  }
  if (profil == "camt053") {
    // The character after Ntry must end the name; otherwise elements such as NtryRef or NtryDtls
    // would count as bookings. A namespace prefix is optional.
    static const util::Regex re(R"(<([A-Za-z0-9_.-]+:)?Ntry[\s/>])");
    return !re.search(text);
  }
  return false;
}

}  // namespace

// A given profile skips detection altogether. An empty result is accepted only where
// ohne_buchungszeilen confirms it; a total above MAX_BUCHUNGEN is refused.
Auszug lies_auszug(std::string_view text, const std::optional<std::string>& profil, const Spaltenzuordnung& spalten) {
  const std::optional<std::string> gewaehlt = profil ? profil : erkenne_profil(text);
  // The column map applies when no profile was found or csv was chosen; with another profile it is
  // ignored.
  if (!spalten.empty() && (!gewaehlt || *gewaehlt == "csv")) {
    Auszug a = lies_csv(text, spalten);
    if (a.buchungen.empty()) throw LeseFehler("Die Spaltenzuordnung fand keine einzige Buchung.");
    return a;
  }
  const Profil* gefunden = nullptr;
  for (const Profil& p : LESER)
    if (gewaehlt && p.name == *gewaehlt) gefunden = &p;
  // Reached both by a given name that is not in the table and by a text that no detector accepted.
  if (!gefunden) {
    std::string namen;
    for (const Profil& p : LESER) {
      if (!namen.empty()) namen += ", ";
      namen += p.name;
    }
    throw LeseFehler("Unbekanntes Auszugsformat. Bekannt sind: " + namen);
  }
  Auszug a = gefunden->lies(text);
  // Statements of other accounts count too, so a file whose first account had no movements still
  // passes if another one has bookings.
  size_t gesamt = a.buchungen.size();
  for (const auto& w : a.weitere) gesamt += w.buchungen.size();
  if (gesamt > MAX_BUCHUNGEN)
    throw LeseFehler("Der Auszug hat mehr als " + std::to_string(MAX_BUCHUNGEN) +
                     " Buchungen; das ist kein echter Auszug.");
  if (gesamt == 0 && !ohne_buchungszeilen(*gewaehlt, text))
    throw LeseFehler("Profil " + *gewaehlt + " fand keine einzige Buchung.");
  return a;
}

// Absent for an unknown profile and for one that delivers every matching field, such as camt053.
// For ing_giro the list reads "keine IBAN der Gegenpartei, keine Währung und kein
// Stornokennzeichen".
std::optional<std::string> feld_hinweis(std::string_view profil) {
  const GelieferteFelder* g = nullptr;
  for (const auto& x : GELIEFERTE_FELDER)
    if (x.profil == profil) g = &x;
  if (!g) return std::nullopt;
  std::vector<std::string_view> fehlend;
  for (const MatchFeld& f : MATCH_FELDER)
    if (std::find(g->felder.begin(), g->felder.end(), f.feld) == g->felder.end()) fehlend.push_back(f.phrase);
  if (fehlend.empty()) return std::nullopt;
  std::string liste;
  for (size_t i = 0; i < fehlend.size(); ++i) {
    if (i > 0) liste += (i + 1 == fehlend.size()) ? " und " : ", ";
    liste += fehlend[i];
  }
  return "Dieser Auszug nennt " + liste + "; die Zuordnung stützt sich stärker auf die übrigen Merkmale.";
}

// ------------------------------------------------------------ numbers, dates, IBAN

namespace {

// A space or point is a thousands separator only before exactly three digits: "1.234" becomes
// 1234, while "12.50" keeps its point as the decimal one.
const util::Regex& re_tausender() {
  static const util::Regex re(R"([ .](?=[0-9]{3}\b))");
  return re;
}

// The search resumes behind the inserted text, so a replacement containing alt is not replaced
// again. alt must not be empty.
void ersetze_alle(std::string& s, std::string_view alt, std::string_view neu) {
  for (size_t p = s.find(alt); p != std::string::npos; p = s.find(alt, p + neu.size())) s.replace(p, alt.size(), neu);
}

bool ziffer(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Example: "1.234,56-" is noted as negative, loses its sign and its point, becomes "1234.56" and
// ends as -1234.56. Text left over around the number makes the result absent, not zero.
std::optional<Decimal> zahl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  // Non-breaking spaces become plain ones first, because the edge trimming and the thousands
  // pattern look for the plain space.
  ersetze_alle(s, "\xC2\xA0", " ");
  ersetze_alle(s, "€", "");
  ersetze_alle(s, "EUR", "");
  s = util::strip(s);
  // Tested after the currency is gone, so that the minus in "244,00- EUR" stands at the end.
  const bool negativ = !s.empty() && (s.front() == '-' || s.back() == '-');
  const auto rand = [](char c) { return c == '-' || c == '+' || c == ' '; };
  size_t a = 0, b = s.size();
  while (a < b && rand(s[a])) ++a;
  while (b > a && rand(s[b - 1])) --b;
  // Must precede the change from comma to point: in the other order "0,125" would become "0.125"
  // and then lose its point as a thousands separator.
  s = re_tausender().sub("", std::string_view(s).substr(a, b - a));
  std::replace(s.begin(), s.end(), ',', '.');
  // One or more digits, optionally a point and one or more digits.
  size_t i = 0;
  while (i < s.size() && ziffer(s[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != '.' || i + 1 == s.size()) return std::nullopt;
    for (size_t k = i + 1; k < s.size(); ++k)
      if (!ziffer(s[k])) return std::nullopt;
  }
  auto d = betrag_im_rahmen(Decimal::parse(s));
  if (d && negativ) d = -*d;
  return d;
}

std::optional<Decimal> zahl(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return zahl(std::string_view(*text));
}

// A match may begin inside a longer run of digits: in "1234.567,89" four digits before the point
// are too many for a group, so the scan moves on one byte and yields [1, 11), "234.567,89".
std::vector<std::pair<size_t, size_t>> deutsche_betraege(std::string_view s) {
  // -?(?:\d{1,3}(?:\.\d{3})+|\d+),\d{2}, scanned left to right like re.finditer,
  // in linear time also on long runs of digits.
  std::vector<std::pair<size_t, size_t>> out;
  const size_t n = s.size();
  auto ist = [&](size_t i) { return i < n && ziffer(s[i]); };
  auto komma_zwei = [&](size_t i) { return i < n && s[i] == ',' && ist(i + 1) && ist(i + 2); };
  size_t lauf_von = std::string_view::npos, lauf_bis = 0;  // the digit run last measured
  size_t kette_von = std::string_view::npos, kette_bis = 0;  // the ".ddd" chain last measured
  auto lauf_ende = [&](size_t q) {
    // A start inside the run last measured ends where that run ends. Without this, a long run
    // would be measured again from each of its digits.
    if (lauf_von != std::string_view::npos && q >= lauf_von && q < lauf_bis) return lauf_bis;
    size_t e = q;
    while (ist(e)) ++e;
    lauf_von = q;
    lauf_bis = e;
    return e;
  };
  auto kette_ende = [&](size_t punkt) {
    if (kette_von != std::string_view::npos && punkt >= kette_von && punkt < kette_bis) return kette_bis;
    size_t e = punkt;
    while (e < n && s[e] == '.' && ist(e + 1) && ist(e + 2) && ist(e + 3)) e += 4;
    kette_von = punkt;
    kette_bis = e;
    return e;
  };
  // 0 can stand for no match because a match ends at byte 4 at the earliest.
  auto versuch = [&](size_t q) -> size_t {  // end of a match whose digits start at q, or 0
    if (!ist(q)) return 0;
    const size_t r = lauf_ende(q);
    // Grouped form first; if its chain is not followed by a comma and two digits, the plain form
    // below gets its turn.
    if (r - q <= 3 && r < n && s[r] == '.') {
      const size_t e = kette_ende(r);
      if (e > r && komma_zwei(e)) return e + 3;
    }
    if (komma_zwei(r)) return r + 3;
    return 0;
  };
  size_t p = 0;
  while (p < n) {
    size_t e = 0;
    // The minus is tried first so that it becomes part of the range.
    if (s[p] == '-') e = versuch(p + 1);
    if (!e) e = versuch(p);
    if (e) {
      out.emplace_back(p, e);
      p = e;
    } else {
      ++p;
    }
  }
  return out;
}

// Day comes first: "1/2/24" is 1 February 2024. Two parts without jahr give nothing, and a
// trailing separator opens an empty third part, which is rejected.
std::optional<Datum> datum_de(std::string_view text, std::optional<int> jahr) {
  const std::string t = util::strip(text);
  int teile[3] = {0, 0, 0};
  size_t laengen[3] = {0, 0, 0};
  size_t i = 0;
  int anzahl = 0;
  while (anzahl < 3) {
    size_t k = i;
    // Reading stops after five digits, which keeps v from overflowing; such a long part then fails
    // the separator or length checks.
    int v = 0;
    while (k < t.size() && ziffer(t[k]) && k - i < 5) v = v * 10 + (t[k++] - '0');
    laengen[anzahl] = k - i;
    teile[anzahl++] = v;
    i = k;
    if (i == t.size()) break;
    if (anzahl == 3 || (t[i] != '.' && t[i] != '/')) return std::nullopt;
    ++i;
  }
  if (i != t.size()) return std::nullopt;
  if (laengen[0] < 1 || laengen[0] > 2 || laengen[1] < 1 || laengen[1] > 2) return std::nullopt;
  int y = 0;
  if (anzahl == 3) {
    if (laengen[2] < 2 || laengen[2] > 4) return std::nullopt;
    // Years below 100 belong to this century: 24 becomes 2024 and 99 becomes 2099.
    y = teile[2] < 100 ? teile[2] + 2000 : teile[2];
  } else if (anzahl == 2 && jahr) {
    y = *jahr;
  } else {
    return std::nullopt;
  }
  const Datum d{chr::year{y}, chr::month{static_cast<unsigned>(teile[1])}, chr::day{static_cast<unsigned>(teile[0])}};
  // ok() rejects days that do not exist, such as 31.02.
  if (!d.ok() || y < 1 || y > 9999) return std::nullopt;
  return d;
}

namespace {

// Country letters, two check digits, two to seven groups of four and a rest of up to three, each
// optionally after one space. A German IBAN has four groups and a rest of two. The final lookahead
// refuses a match that stops in the middle of a longer word.
#define IBAN_FORM R"(\b[A-Z]{2}[0-9]{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,3})?(?![^\W_]))"

// The label groups do not capture, so group 1 is the IBAN. Ignoring case covers the number too,
// which is why iban_normal raises it to upper case.
const util::Regex& re_iban_beschriftet() {
  static const util::Regex re(R"(\b(?:IBAN|Kontonummer/IBAN|Account(?:\s*No\.?)?)(?: *+: *+| ++)()" IBAN_FORM ")",
                              util::re_icase);
  return re;
}

const util::Regex& re_iban() {
  static const util::Regex re(IBAN_FORM);
  return re;
}

#undef IBAN_FORM

// Gives spaced and unspaced spellings one form, so that iban_aus counts them as the same IBAN.
std::string iban_normal(std::string_view s) {
  std::string out;
  for (const auto& t : util::split_whitespace(s)) out += t;
  return util::upper(out);
}

}  // namespace

// A label wins wherever it stands; next comes the first IBAN in the head. Beyond that, two
// different IBANs make the result absent, because nothing tells which one is the statement's own.
std::optional<std::string> iban_aus(std::string_view text) {
  if (auto m = re_iban_beschriftet().search(text)) return iban_normal(m->group(1));
  const std::string anfang = kopf(text, 1200);  // outlives the match that points into it
  if (auto m = re_iban().search(anfang)) return iban_normal(m->group());
  std::set<std::string> alle;
  for (const auto& m : re_iban().finditer(text)) {
    alle.insert(iban_normal(m.group()));
    if (alle.size() > 1) return std::nullopt;
  }
  if (alle.size() == 1) return *alle.begin();
  return std::nullopt;
}

// ------------------------------------------------------------ balance chain

bool kette_ist_stimmig(const std::vector<Buchung>& buchungen, const Decimal& toleranz) {
  // Each balance must equal the previous one plus the booking's own amount: after 100.00, a
  // booking of -30.00 must show 70.00. Pairs lacking a balance are skipped, and fewer than two
  // bookings always pass.
  for (size_t i = 1; i < buchungen.size(); ++i) {
    const auto& a = buchungen[i - 1];
    const auto& b = buchungen[i];
    if (!a.saldo_danach || !b.saldo_danach) continue;
    if ((*b.saldo_danach - *a.saldo_danach - b.betrag).abs() > toleranz) return false;
  }
  return true;
}

// Expects the bookings in the order of their balances. Values the reader already set are kept;
// only missing ones are derived.
void salden_aus_kette(Auszug& a) {
  std::vector<Buchung> mit_saldo;
  for (const auto& b : a.buchungen)
    if (b.saldo_danach) mit_saldo.push_back(b);
  if (mit_saldo.empty()) return;
  if (!kette_ist_stimmig(mit_saldo)) {
    // A contradictory column is dropped as a whole, and the function leaves without deriving
    // balances or period from it.
    for (auto& b : a.buchungen) b.saldo_danach.reset();
    a.hinweise.push_back(
        "Die Saldospalte passt nicht zu den Beträgen und wurde verworfen, der Auszug lässt sich nicht "
        "rechnerisch prüfen.");
    return;
  }
  if (!a.saldo_ende) a.saldo_ende = mit_saldo.back().saldo_danach;
  // The opening balance lies before the first booking: 70.00 after -30.00 gives 100.00.
  if (!a.saldo_start) a.saldo_start = *mit_saldo.front().saldo_danach - mit_saldo.front().betrag;
  zeitraum_aus_buchungen(a);
}

// Looks at every booking date, so it works for ascending and descending lists, and fills only the
// missing ends of the period.
void zeitraum_aus_buchungen(Auszug& a) {
  if (a.buchungen.empty()) return;
  Datum lo = a.buchungen.front().buchungsdatum, hi = lo;
  for (const auto& b : a.buchungen) {
    lo = std::min(lo, b.buchungsdatum);
    hi = std::max(hi, b.buchungsdatum);
  }
  if (!a.von) a.von = lo;
  if (!a.bis) a.bis = hi;
}

}  // namespace fendrel::bank
