/*
 * Turns invoice wording into discount terms, terms and invoice lines into amounts, and terms with
 * a reference date into a deadline. erkenne tries the wordings in a fixed order and takes the
 * first one with plausible numbers. berechne does the arithmetic, and teilzahlung scales the lines
 * and calls it again. frist counts calendar days forward, then bank working days back. Only the
 * compiled patterns outlive a call; amounts are rounded to cents at chosen steps, so that the
 * parts still add up to the totals.
 */
#include "fendrel/finance/skonto.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/finance/feiertage.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/util/regex.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/normalize.hpp"

namespace fendrel::skonto {

namespace {

using util::Decimal;
using util::Regex;

// Building blocks; every pattern ignores case.
#define RATE R"((\d{1,2}(?:[.,]\d{1,2})?)\s*%)"
// RATE, DAYS and DATE each hold exactly one capture group, so group numbers follow the order of
// the blocks in a pattern; a further group in one of them would shift the numbers used below.
#define DAYS R"((\d{1,3})\s*(?:tag|tage|tagen|days|dni)\b)"
// Lazy and across line breaks: the nearest period after the rate is taken, even from the next
// line.
#define GAP R"([\s\S]{0,90}?)"
#define DATE R"((\d{1,2}\.\s?\d{1,2}\.\s?\d{2,4}))"

// Compiled once per pattern text; a Regex may be shared between threads.
#define RE(muster)                                           \
  ([]() -> const Regex& {                                    \
    static const Regex r(muster, util::re_icase);            \
    return r;                                                \
  }())

std::optional<Decimal> satz_aus(std::string_view s) {
  std::string t(s);
  for (auto& c : t)
    if (c == ',') c = '.';
  return Decimal::parse(t);
}

std::optional<std::int64_t> zahl(std::string_view s) {
  // Nine digits at most keep n from overflowing; an empty text gives nothing, not 0.
  if (s.empty() || s.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Length in characters (code points) of UTF-8 text.
std::size_t zeichen(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool satz_passt(const std::optional<Decimal>& s) { return s && s->sign() > 0 && *s <= Decimal(20); }

// The discount period patterns; each gives (rate text, days text) or nothing.
struct Fund {
  std::string satz, tage;
};

std::optional<Fund> tagesmuster(std::string_view text, int nr, bool hat_wort) {
  auto paar = [](const std::optional<util::Match>& m, int s, int t) -> std::optional<Fund> {
    if (!m) return std::nullopt;
    return Fund{m->str(s), m->str(t)};
  };
  switch (nr) {
    case 1:
      return paar(RE(RATE R"(\s*skonto)" GAP R"((?:innerhalb|binnen|bis)\s*(?:von\s*)?)" DAYS).search(text), 1, 2);
    case 2: {
      // The clause "3 % Skonto" and the period that stands just before it:
      // "innerhalb von 21 Tagen netto, bei Zahlung innerhalb von 7 Tagen 3 % Skonto" means 7.
      auto klausel = RE(RATE R"(\s*skonto)").search(text);
      if (!klausel) return std::nullopt;
      // Offsets count in the subject as matched: a text that is not valid
      // UTF-8 was matched as its sanitized copy, whose offsets differ.
      const std::string_view subjekt = klausel->subject();
      const std::size_t beginn = klausel->start();
      std::optional<std::string> tage;
      // Each period before the clause replaces the one found earlier, so the nearest wins: in the
      // example 21 is set first, then 7. More than 90 characters in between is too far.
      for (const auto& m : RE(R"((?:innerhalb|binnen)\s*(?:von\s*)?)" DAYS).finditer(subjekt)) {
        if (m.end() > beginn) break;
        if (zeichen(subjekt.substr(m.end(), beginn - m.end())) <= 90) tage = m.str(1);
      }
      if (!tage) return std::nullopt;
      return Fund{klausel->str(1), *tage};
    }
    case 3:
      return paar(RE(R"(skonto\s*:?\s*)" RATE R"([\s(/,]{0,6})" DAYS).search(text), 1, 2);
    case 4:
      return paar(RE(RATE R"(\s*(?:cash\s*)?discount)" GAP R"(within\s*)" DAYS).search(text), 1, 2);
    case 5:
      return paar(RE(RATE R"(\s*(?:skonto|skonta))" GAP R"((?:w ciągu|w ciagu|do)\s*)" DAYS).search(text), 1, 2);
    case 6:
      // This wording names no discount itself, so a discount word must stand somewhere in the
      // text. In "10 Tage 2 %" the period comes first, hence the swapped group numbers.
      if (!hat_wort) return std::nullopt;
      return paar(RE(DAYS R"(\s*)" RATE).search(text), 2, 1);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> zahlungsziel_aus(std::string_view text) {
  // Each pattern has the days in group 1. The lookahead in the last one keeps amounts out: "net
  // 30" gives 30, "net 1500" and "net 100,00" give nothing.
  static const char* const MUSTER[] = {
      DAYS R"(\s*(?:rein netto|netto|net|ohne abzug))",
      R"((?:zahlungsziel|payment terms|payment term|termin płatności)\s*:?\s*)" DAYS,
      R"((?:zahlungsziel|zahlbar|zahlung|fällig|faellig|payment)[^\n.]{0,40}?(?:innerhalb|binnen|within|w ciągu)\s*(?:von\s*)?)" DAYS,
      R"(\bnet\s*(\d{1,3})(?!\d|[.,]\d))",
  };
  static const std::vector<Regex> REGELN = [] {
    std::vector<Regex> v;
    for (const char* m : MUSTER) v.emplace_back(m, util::re_icase);
    return v;
  }();
  for (const auto& regel : REGELN) {
    auto treffer = regel.search(text);
    if (!treffer) continue;
    auto n = zahl(treffer->group(1));
    // A number out of range does not end the search; the next pattern gets its turn.
    if (n && *n >= 1 && *n <= 365) return n;
  }
  return std::nullopt;
}

std::optional<Bedingung> erkenne(std::string_view text) {
  try {
    if (text.empty()) return std::nullopt;
    const auto ziel = zahlungsziel_aus(text);
    const bool hat_wort = RE("skonto|skonta|discount").search(text).has_value();

    for (int nr = 1; nr <= 6; ++nr) {
      auto f = tagesmuster(text, nr, hat_wort);
      if (!f) continue;
      auto satz = satz_aus(f->satz);
      auto tage = zahl(f->tage);
      // An implausible hit, such as 50 % or 200 days, only leads on to the next pattern.
      if (!satz_passt(satz) || !tage || *tage <= 0 || *tage > 120) continue;
      Bedingung b{*satz, *tage, std::nullopt, ziel};
      // The discount period has to be the shorter one: read as 30 with a target of 10, the two are
      // swapped. Equal values can come from the same words, as in "Zahlung innerhalb von 14 Tagen
      // 2 % Skonto", and the target is dropped.
      if (b.zahlungsziel_tage && *b.zahlungsziel_tage < *b.frist_tage) std::swap(*b.zahlungsziel_tage, *b.frist_tage);
      if (b.zahlungsziel_tage && *b.zahlungsziel_tage <= *b.frist_tage) b.zahlungsziel_tage.reset();
      return b;
    }

    if (auto m = RE(RATE R"(\s*skonto)" GAP R"(bis\s*(?:zum\s*)?)" DATE).search(text)) {
      auto satz = satz_aus(m->group(1));
      std::string datum;
      for (char c : m->group(2))
        if (c != ' ') datum += c;
      auto d = normalize::parse_date_string(datum);
      if (satz_passt(satz) && d) return Bedingung{*satz, std::nullopt, models::iso_date(*d), ziel};
    }

    // The short form "2/10 net 30" gives 2 %, 10 days and a target of 30; a period not shorter
    // than the target is not accepted.
    if (auto m = RE(R"(\b(\d{1,2})\s*/\s*(\d{1,3})\s*,?\s*net\s*(\d{1,3})\b)").search(text)) {
      auto satz = zahl(m->group(1));
      auto tage = zahl(m->group(2));
      auto netto = zahl(m->group(3));
      if (satz && *satz > 0 && *satz <= 20 && tage && netto && *tage > 0 && *tage < *netto && *netto <= 365)
        return Bedingung{Decimal(*satz), *tage, std::nullopt, *netto};
    }
  } catch (const util::RegexError&) {
    // A matcher limit on a pathological text: no terms rather than a failure.
  }
  return std::nullopt;
}

std::int64_t hundertstel(const Decimal& satz) { return (satz * Decimal(100)).to_int(util::Rounding::half_up); }

bool ohne_skonto(std::string_view text) {
  try {
    return RE("ohne (?:(?:jeden|jeglichen) )?abzug|rein netto|netto kasse|ohne skonto|kein skonto|"
              "skonto wird nicht gewährt|no (?:cash )?discount|bez skonta")
        .search(text)
        .has_value();
  } catch (const util::RegexError&) {
    return false;
  }
}

// ---- arithmetic -------------------------------------------------------------------

namespace {

// Intermediate quotients keep enough digits that only the named steps round.
constexpr int GENAU = 20;

Decimal prozent(const Decimal& betrag, const Decimal& satz) { return betrag * satz; }  // scaled by 100

// Divisor that takes the net out of a gross amount: "19" gives 1.19. An empty or unreadable rate
// gives 1, so the VAT part of that share becomes 0.
Decimal faktor(const std::string& satz) {
  if (satz.empty()) return Decimal(1);
  auto d = Decimal::parse(satz);
  if (!d) return Decimal(1);
  return Decimal(1) + Decimal::divide(*d, Decimal(100), GENAU);
}

}  // namespace

Decimal cent(const Decimal& d) { return d.quantize(2, util::Rounding::half_up); }

std::string satz_text(std::string_view roh) {
  std::string t = util::strip(roh);
  if (!t.empty() && t.back() == '%') t = util::strip(std::string_view(t).substr(0, t.size() - 1));
  for (auto& c : t)
    if (c == ',') c = '.';
  auto d = Decimal::parse(t);
  if (t.empty() || !d) return "";
  // Without trailing zeros "7,50" and "7.5" become the same text, by which berechne groups.
  return d->trimmed().to_string();
}

// With 3 % on 119.00 at 19 % and 107.00 at 7 % the discount is 6.78: 3.57 (net 3.00, VAT 0.57)
// plus 3.21 (net 3.00, VAT 0.21), which leaves 219.22 to pay. Lines that are not discountable
// count in the gross amount only.
Ergebnis berechne(const Decimal& satz, const std::vector<Position>& positionen) {
  Ergebnis e;
  e.satz = satz;
  Decimal brutto(0), faehig(0);
  struct Gruppe {
    std::string satz;
    Decimal brutto, skonto;
  };
  std::vector<Gruppe> gruppen;
  for (const auto& p : positionen) {
    brutto += p.brutto;
    if (!p.skontofaehig) continue;
    faehig += p.brutto;
    const auto st = satz_text(p.ust_satz);
    auto g = std::find_if(gruppen.begin(), gruppen.end(), [&](const Gruppe& x) { return x.satz == st; });
    if (g == gruppen.end()) gruppen.push_back({st, p.brutto, Decimal(0)});
    else g->brutto += p.brutto;
  }
  e.brutto = cent(brutto);
  e.skontofaehig = cent(faehig);
  e.nicht_skontofaehig = e.brutto - e.skontofaehig;
  e.skonto = cent(Decimal::divide(prozent(e.skontofaehig, satz), Decimal(100), GENAU));
  Decimal summe(0);
  for (auto& g : gruppen) {
    g.skonto = cent(Decimal::divide(prozent(g.brutto, satz), Decimal(100), GENAU));
    summe += g.skonto;
  }
  // Rounding per group can miss the rounded total. Two groups of 10.25 at 2 % give 0.21 each, 0.42
  // together, against 0.41 on 20.50; the largest group takes the difference. On a tie the greater
  // rate text does, and as text "7" is greater than "19".
  const Decimal diff = e.skonto - summe;
  if (!diff.is_zero() && !gruppen.empty()) {
    auto groesste = gruppen.begin();
    for (auto g = gruppen.begin(); g != gruppen.end(); ++g)
      if (g->brutto > groesste->brutto || (g->brutto == groesste->brutto && g->satz > groesste->satz)) groesste = g;
    groesste->skonto += diff;
  }
  std::stable_sort(gruppen.begin(), gruppen.end(), [](const Gruppe& a, const Gruppe& b) {
    if (a.satz.empty() != b.satz.empty()) return b.satz.empty();
    return a.satz < b.satz;
  });
  e.bemessung = Decimal(0);
  e.vorsteuer = Decimal(0);
  for (const auto& g : gruppen) {
    Anteil a;
    a.ust_satz = g.satz;
    a.brutto = cent(g.brutto);
    a.skonto = cent(g.skonto);
    a.netto = cent(Decimal::divide(a.skonto, faktor(g.satz), GENAU));
    // The remainder, so that net and VAT add up to the discount exactly.
    a.ust = a.skonto - a.netto;
    e.bemessung += a.netto;
    e.vorsteuer += a.ust;
    e.anteile.push_back(std::move(a));
  }
  e.bemessung = cent(e.bemessung);
  e.vorsteuer = cent(e.vorsteuer);
  e.zahlbetrag = e.brutto - e.skonto;
  return e;
}

Teilzahlung teilzahlung(const Decimal& satz, const std::vector<Position>& positionen, const Decimal& gezahlt) {
  const Ergebnis voll = berechne(satz, positionen);
  const Decimal p = cent(gezahlt);
  // Also keeps a gross of zero or less out of the divisions below. An overpayment leaves a rest of
  // 0.
  if (voll.brutto <= Decimal(0) || p >= voll.zahlbetrag) return {p, voll.brutto, Decimal::from_cents(0), voll};
  const Decimal q = Decimal::divide(voll.skontofaehig, voll.brutto, GENAU);
  // A payment settles more than its own amount: at 2 % on 1000.00, all discountable, 490.00
  // divided by 0.98 settles 500.00 and leaves 500.00 open.
  const Decimal nenner = Decimal(1) - Decimal::divide(q * satz, Decimal(100), GENAU);
  const Decimal beglichen = cent(Decimal::divide(p, nenner, GENAU));
  std::vector<Position> skaliert = positionen;
  for (auto& pos : skaliert) pos.brutto = cent(Decimal::divide(pos.brutto * beglichen, voll.brutto, GENAU));
  Ergebnis e = berechne(satz, skaliert);
  // The scaled lines are rounded one by one and may miss the settled amount by cents, so the
  // totals are set from the payment itself.
  e.brutto = beglichen;
  e.skonto = beglichen - p;
  e.zahlbetrag = p;
  return {p, beglichen, voll.brutto - beglichen, std::move(e)};
}

Decimal gutschrift_kuerzen(const Decimal& satz, const Decimal& gutschrift) {
  return cent(gutschrift - Decimal::divide(gutschrift * satz, Decimal(100), GENAU));
}

std::optional<Decimal> jahreszins(const Decimal& satz, std::optional<std::int64_t> ziel, std::optional<std::int64_t> tage) {
  // Without days between period and target the divisor would be zero or negative. 2 % for paying
  // on day 10 instead of day 30 gives 2 * 360 / 20 = 36.0.
  if (!ziel || !tage || *ziel <= *tage) return std::nullopt;
  return Decimal::divide(satz * Decimal(360), Decimal(*ziel - *tage), 1, util::Rounding::half_even);
}

std::string als_json(const Ergebnis& e) {
  auto zahl = [](const Decimal& d) { return cent(d).to_string(); };
  util::Json liste = util::Json::array();
  for (const auto& a : e.anteile)
    liste.push_back(util::Json{{"satz", a.ust_satz},
                               {"brutto", zahl(a.brutto)},
                               {"skonto", zahl(a.skonto)},
                               {"netto", zahl(a.netto)},
                               {"ust", zahl(a.ust)}});
  return util::dumps(liste);
}

// ---- deadline -------------------------------------------------------------------------

namespace {
Datum plus(const Datum& d, std::int64_t tage) {
  return Datum{std::chrono::sys_days(d) + std::chrono::days(tage)};
}
std::int64_t zwischen(const Datum& von, const Datum& bis) {
  return (std::chrono::sys_days(bis) - std::chrono::sys_days(von)).count();
}
}  // namespace

std::string Frist::verschoben() const { return eingang_bis == ende ? "" : feiertage::grund(ende, region); }

std::optional<Frist> frist(const Bedingung& b, const FristAngaben& a) {
  Frist f;
  // A fixed date goes before a number of days; an unreadable one gives no deadline and does not
  // fall back to the days.
  if (b.frist_datum) {
    auto d = models::parse_iso_date(*b.frist_datum);
    if (!d) return std::nullopt;
    f.ende = *d;
  } else if (b.frist_tage && a.bezugsdatum) {
    f.ende = plus(*a.bezugsdatum, *b.frist_tage);
  } else {
    return std::nullopt;
  }
  f.bezug = a.bezug;
  f.bezugsdatum = a.bezugsdatum.value_or(f.ende);
  f.region = a.region;
  f.vorlauf = std::max(0, a.vorlauf);
  // For a period ending on a Sunday, in weeks without holidays, the money has to arrive by Friday,
  // and with a lead of 2 bank working days the transfer is due on Wednesday.
  f.eingang_bis = feiertage::vorheriger_bankarbeitstag(f.ende, f.region);
  f.ueberweisen_bis = feiertage::bankarbeitstage_zurueck(f.eingang_bis, f.vorlauf, f.region);
  // Days left count to the transfer day, while verstrichen looks at the end of the period. On the
  // Thursday of that example resttage is -1, yet the period has not run out and warnen is false.
  f.resttage = zwischen(a.heute, f.ueberweisen_bis);
  if (b.zahlungsziel_tage && a.bezugsdatum) f.zahlungsziel = plus(*a.bezugsdatum, *b.zahlungsziel_tage);
  f.verstrichen = std::chrono::sys_days(a.heute) > std::chrono::sys_days(f.ende);
  f.warnen = f.resttage >= 0 && f.resttage <= a.warn_tage;
  return f;
}

// ---- texts ----------------------------------------------------------------------------

std::string prozent_text(const Decimal& satz) {
  std::string t = satz.trimmed().to_string();
  for (auto& c : t)
    if (c == '.') c = ',';
  return t;
}

std::string geld_text(const Decimal& betrag) { return zahlungen::geldtext(betrag, "EUR"); }

std::string datum_text(const Datum& d) { return datumstext::punktdatum(d); }

}  // namespace fendrel::skonto
