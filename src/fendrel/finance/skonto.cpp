#include "fendrel/finance/skonto.hpp"

#include <string>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/values/normalize.hpp"
#include "fendrel/util/regex.hpp"

namespace fendrel::skonto {

namespace {

using util::Decimal;
using util::Regex;

// Building blocks; every pattern ignores case.
#define RATE R"((\d{1,2}(?:[.,]\d{1,2})?)\s*%)"
#define DAYS R"((\d{1,3})\s*(?:tag|tage|tagen|days|dni)\b)"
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
      const std::size_t beginn = klausel->start();
      std::optional<std::string> tage;
      for (const auto& m : RE(R"((?:innerhalb|binnen)\s*(?:von\s*)?)" DAYS).finditer(text)) {
        if (m.end() > beginn) break;
        if (zeichen(text.substr(m.end(), beginn - m.end())) <= 90) tage = m.str(1);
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
      if (!hat_wort) return std::nullopt;
      return paar(RE(DAYS R"(\s*)" RATE).search(text), 2, 1);
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::int64_t> zahlungsziel_aus(std::string_view text) {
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
      if (!satz_passt(satz) || !tage || *tage <= 0 || *tage > 120) continue;
      Bedingung b{*satz, *tage, std::nullopt, ziel};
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

std::int64_t nachtragen(db::Connection& conn) {
  auto zeilen = conn.query(
      "SELECT d.id, d.ocr_text FROM documents d JOIN extractions e ON e.document_id = d.id "
      "WHERE d.deleted_at IS NULL AND e.document_type IN ('INCOMING_INVOICE','OUTGOING_INVOICE') "
      "AND NOT EXISTS (SELECT 1 FROM skonto s WHERE s.document_id = d.id) ORDER BY d.id");
  std::int64_t n = 0;
  for (const auto& z : zeilen) {
    auto b = erkenne(z["ocr_text"].as_text());
    if (!b) continue;
    conn.execute(
        "INSERT INTO skonto (document_id, satz_hundertstel, frist_tage, frist_datum, zahlungsziel_tage, quelle, status, "
        "geaendert) VALUES (?, ?, ?, ?, ?, 'text', 'offen', datetime('now','localtime'))",
        {z["id"], db::Wert(static_cast<long long>(hundertstel(b->satz))), db::Wert(b->frist_tage),
         db::Wert(b->frist_datum), db::Wert(b->zahlungsziel_tage)});
    ++n;
  }
  return n;
}

}  // namespace fendrel::skonto
