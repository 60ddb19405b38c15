// Booking search, combinations, the state of a document against the
// statements and the coverage of verified statements (module kontoauszug).
#include <algorithm>
#include <chrono>
#include <cmath>

#include "fendrel/bank/modelle.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/kontoauszug.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::kontoauszug {

namespace {

namespace chr = std::chrono;

// Only the first ten characters are read, so a time part is dropped: "2024-01-31 08:00" plus 1
// gives "2024-02-01". Text that is no date comes back unchanged, which makes a window built from
// it shrink to that text on both ends.
std::string tag_plus(const std::string& iso, int tage) {
  auto d = bank::iso_datum_lesen(iso.substr(0, 10));
  if (!d) return iso;
  return bank::iso_datum(bank::plus_tage(*d, tage));
}

// The distance has no sign, so a booking before the document counts like one after it. If either
// date cannot be read the result is 0, which the scoring below takes as the same day.
int tage_zwischen(const std::string& a, const std::string& b) {
  auto da = bank::iso_datum_lesen(a.substr(0, 10)), db_ = bank::iso_datum_lesen(b.substr(0, 10));
  if (!da || !db_) return 0;
  return std::abs(static_cast<int>((chr::sys_days{*da} - chr::sys_days{*db_}).count()));
}

// Cuts by position without checking the date: "2024-03-05" becomes "05.03.2024". Shorter text
// passes through unchanged, so the substr calls stay in range.
std::string de_datum(const std::string& iso) {
  if (iso.size() < 10) return iso;
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// The composed step decides when it is given. The fallback treats every type it does not name as
// an expense, so INVOICE_UNRESOLVED counts as "AUSGABE" there.
std::string richtung(db::Connection& conn, const Schritte& s, const std::string& typ) {
  if (s.richtung_von) return s.richtung_von(conn, typ);
  if (typ == "OUTGOING_INVOICE") return "EINNAHME";
  if (typ == "BANK_DOCUMENT" || typ == "OTHER") return "KEINE";
  return "AUSGABE";
}

// The fallback writes the two cent digits separately so that a leading zero survives: 1205 gives
// "12,05 EUR".
std::string geld(const Schritte& s, std::int64_t cents, const std::string& w) {
  if (s.geldtext) return s.geldtext(cents, w);
  return std::to_string(cents / 100) + "," + std::to_string(std::abs(cents % 100) / 10) +
         std::to_string(std::abs(cents % 10)) + " " + w;
}

// Removes separators and case so that differently written invoice numbers compare equal:
// "RE-2024/015" and "re 2024 015" both become "re2024015".
std::string nur_az09(const std::string& t) {
  std::string out;
  for (char c : t) {
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
  }
  return out;
}

// The document's side of the comparison. `brutto` is in cents with its sign as stored; the
// expected sign of a booking comes from `einnahme`, and `waehrung` is never empty once beleg_lesen
// has filled it.
struct Beleg {
  std::int64_t brutto = 0;
  std::string datum, typ, waehrung;
  std::optional<std::string> partei, nummer;
  bool einnahme = false;
};

// Gives none when there is no extraction, when amount or date is missing, or when the type has no
// financial direction. Both searches answer that with an empty list, not an error.
std::optional<Beleg> beleg_lesen(db::Connection& conn, std::int64_t id, const Schritte& s) {
  auto ex = conn.query_one(
      "SELECT gross_amount_cents, document_date, document_type, supplier, customer, invoice_number, currency "
      "FROM extractions WHERE document_id = ?",
      {id});
  if (!ex || (*ex)["gross_amount_cents"].is_null() || (*ex)["document_date"].is_null()) return std::nullopt;
  Beleg b;
  b.brutto = (*ex)["gross_amount_cents"].as_int();
  b.datum = (*ex)["document_date"].as_text().substr(0, 10);
  b.typ = (*ex)["document_type"].as_text();
  const auto r = richtung(conn, s, b.typ);
  // an invoice whose direction is still open has a financial effect
  if (r == "KEINE" && b.typ != "INVOICE_UNRESOLVED") return std::nullopt;
  // An unresolved invoice that got past the check with "KEINE" ends up false here, so it is
  // searched for among outgoing money.
  b.einnahme = r == "EINNAHME";
  b.waehrung = (*ex)["currency"].opt_text().value_or("");
  // Must agree with the COALESCE(NULLIF(...), 'EUR') in the queries: a missing currency means EUR
  // on both sides, otherwise such rows would never meet.
  if (b.waehrung.empty()) b.waehrung = "EUR";
  b.partei = (*ex)["supplier"].opt_text();
  // The customer stands in only when no supplier was extracted; the name score then compares
  // against that one party.
  if (!b.partei || b.partei->empty()) b.partei = (*ex)["customer"].opt_text();
  b.nummer = (*ex)["invoice_number"].opt_text();
  return b;
}

// The payer or payee may appear only in the purpose text, so the better of the two overlaps
// counts.
double namenstreffer(const Beleg& b, const db::Zeile& z) {
  return std::max(aehnlich(b.partei, z["gegenpartei"].opt_text()), aehnlich(b.partei, z["zweck"].opt_text()));
}

double runden3(double x) { return std::round(x * 1000.0) / 1000.0; }

}  // namespace

// Works on bytes and without the locale. Bytes outside ASCII end a word, so UTF-8 "Müller GmbH"
// yields "ller" and "gmbh"; the lone "m" is too short. Both sides of a comparison are split the
// same way, so such names still match.
std::set<std::string> wortmenge(const std::optional<std::string>& text) {
  std::set<std::string> out;
  if (!text) return out;
  std::string wort;
  auto ende = [&] {
    if (wort.size() >= 3) out.insert(wort);
    wort.clear();
  };
  for (char c : *text) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9'))
      wort += l;
    else
      ende();
  }
  // The last word has no separator after it and would be lost without this call.
  ende();
  return out;
}

// Dividing by the smaller set lets a short name match inside a long text: "Muster GmbH" against
// "Muster Handel GmbH Berlin" shares 2 of 2 words and gives 1.0. An empty set gives 0 and also
// keeps the division away from zero.
double aehnlich(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const auto x = wortmenge(a), y = wortmenge(b);
  if (x.empty() || y.empty()) return 0;
  std::size_t gemeinsam = 0;
  for (const auto& w : x) gemeinsam += y.count(w);
  return static_cast<double>(gemeinsam) / static_cast<double>(std::min(x.size(), y.size()));
}

// Loads the bookings of the date window once, picks candidates by amount in up to two stages,
// scores each one and cuts to `limit` after sorting. It only reads; linking a booking is left to
// the caller.
std::vector<Treffer> finde_buchungen(db::Connection& conn, std::int64_t document_id, std::size_t limit,
                                     const Schritte& s) {
  const auto b = beleg_lesen(conn, document_id, s);
  if (!b) return {};
  // Bookings carry a sign: incoming money is positive, outgoing negative. An expense of 100,00 is
  // therefore looked for as -10000.
  const std::int64_t erwartet = b->einnahme ? b->brutto : -b->brutto;
  std::vector<std::int64_t> erwartete = {erwartet};
  std::optional<std::int64_t> skonto;
  // An open discount adds a second accepted amount beside the full one. The step delivers it
  // unsigned, so it takes the same sign as the expected amount.
  if (s.skonto_zahlbetrag)
    if (auto z = s.skonto_zahlbetrag(conn, document_id); z && *z > 0) {
      skonto = b->einnahme ? *z : -*z;
      erwartete.push_back(*skonto);
    }
  // Bookings that already have a share row are left out, whatever document the share belongs to.
  // The order by date and id also settles ties in the later stable sort.
  const auto rows = conn.query(
      "SELECT b.*, k.bezeichnung AS konto, k.art AS konto_art FROM buchungen b JOIN konten k ON k.id = b.konto_id "
      "WHERE b.buchungsdatum BETWEEN ? AND ? AND COALESCE(NULLIF(b.waehrung, ''), 'EUR') = ? "
      "AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) ORDER BY b.buchungsdatum, b.id",
      {tag_plus(b->datum, -FENSTER_TAGE), tag_plus(b->datum, FENSTER_TAGE), b->waehrung});
  // Holds pointers into `rows`, which therefore must stay alive and unchanged until the results
  // are built.
  std::vector<const db::Zeile*> stufe;
  for (const auto& z : rows)
    if (std::find(erwartete.begin(), erwartete.end(), z["betrag_cents"].as_int()) != erwartete.end())
      stufe.push_back(&z);
  // Near amounts are considered only when no booking has an exact or discounted amount, so a
  // tolerance never competes with an exact hit.
  if (stufe.empty()) {
    std::int64_t lo, hi;
    if (b->einnahme) {
      lo = erwartet - 1;
      hi = erwartet + 1;
    } else {
      // Expenses may be up to ten percent higher, as with a tip: for -10000 the range runs from
      // -11000 to -9999. Incoming money gets one cent either way.
      lo = static_cast<std::int64_t>(std::trunc(static_cast<double>(erwartet) * 1.1));
      hi = erwartet + 1;
    }
    for (const auto& z : rows) {
      const auto c = z["betrag_cents"].as_int();
      if (c >= lo && c <= hi) stufe.push_back(&z);
    }
  }
  const std::string nummer = b->nummer ? nur_az09(*b->nummer) : "";
  std::vector<Treffer> out;
  for (const auto* zp : stufe) {
    const auto& z = *zp;
    const int tage = tage_zwischen(z["buchungsdatum"].as_text(), b->datum);
    const double naehe = std::max(0.0, 1.0 - static_cast<double>(tage) / FENSTER_TAGE);
    const double name = namenstreffer(*b, z);
    // The number needs at least four characters as written, since a short one would turn up by
    // chance in the joined purpose and reference digits.
    const bool nr = b->nummer && b->nummer->size() >= 4 && !nummer.empty() &&
                    nur_az09(z["zweck"].opt_text().value_or("") + " " + z["referenz"].opt_text().value_or(""))
                            .find(nummer) != std::string::npos;
    // Points are not capped at 1: number, name and same day add up to 0.5 + 0.4 + 0.3 + 0.2 = 1.4.
    // An exact amount 15 days away with nothing else gets 0.5 + 0.2 * (1 - 15/45), about 0.633.
    double punkte = 0.5 + 0.4 * (nr ? 1 : 0) + (name >= 0.5 ? 0.3 : 0) + 0.2 * naehe;
    std::vector<std::string> gruende;
    const auto betrag = z["betrag_cents"].as_int();
    if (betrag == erwartet) {
      gruende.push_back("Betrag exakt");
    } else if (skonto && betrag == *skonto) {
      gruende.push_back("Betrag abzüglich Skonto");
    } else if (std::llabs(std::llabs(betrag) - std::llabs(erwartet)) <= 1) {
      punkte -= 0.05;
      gruende.push_back("Betrag bis auf 0,01 genau");
    } else {
      // The cap keeps a surcharge candidate just below SCHWELLE (0.85) however well the rest fits:
      // 1.4 - 0.3 = 1.1 still ends as 0.84.
      punkte = std::min(0.84, punkte - 0.3);
      gruende.push_back("Trinkgeld/Aufschlag? Differenz " +
                        geld(s, std::llabs(betrag) - std::llabs(erwartet), b->waehrung));
    }
    if (nr) gruende.push_back("Rechnungsnummer im Zweck");
    if (name >= 0.5) gruende.push_back("Name passt");
    gruende.push_back(std::to_string(tage) + " Tage Abstand");
    Treffer t;
    t.buchung_id = z["id"].as_int();
    t.konto = z["konto"].as_text();
    t.konto_art = z["konto_art"].as_text();
    t.buchungsdatum = z["buchungsdatum"].as_text();
    t.betrag_cents = betrag;
    t.gegenpartei = z["gegenpartei"].opt_text();
    t.punkte = punkte;
    for (const auto& g : gruende) t.grund += (t.grund.empty() ? "" : ", ") + g;
    t.waehrung = z["waehrung"].opt_text().value_or("EUR");
    if (t.waehrung.empty()) t.waehrung = "EUR";
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const Treffer& a, const Treffer& b) { return a.punkte > b.punkte; });
  if (out.size() > limit) out.resize(limit);
  // Rounding comes after sorting, so candidates that differ only beyond the third decimal keep
  // their true order.
  for (auto& t : out) t.punkte = runden3(t.punkte);
  return out;
}

// Collects free bookings per account, tries pairs and triples for an exact sum and ranks what it
// finds. There is no cent tolerance and no discount amount here, unlike in finde_buchungen.
std::vector<Kombination> finde_kombinationen(db::Connection& conn, std::int64_t document_id, std::size_t limit,
                                             const Schritte& s) {
  const auto b = beleg_lesen(conn, document_id, s);
  if (!b) return {};
  const std::int64_t ziel = std::llabs(b->brutto);
  if (ziel <= 0) return {};
  // Only bookings of the expected sign and strictly smaller than the target are loaded; one that
  // equals it is no combination. Sorting by account keeps each group together, and nearest date
  // first decides which bookings survive the cap per account.
  const auto rows = conn.query(
      "SELECT b.*, k.bezeichnung AS konto, k.art AS konto_art FROM buchungen b JOIN konten k ON k.id = b.konto_id "
      "WHERE b.buchungsdatum BETWEEN ? AND ? AND COALESCE(NULLIF(b.waehrung, ''), 'EUR') = ? "
      "AND b.document_id IS NULL AND NOT EXISTS (SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id) "
      "AND " + std::string(b->einnahme ? "b.betrag_cents > 0" : "b.betrag_cents < 0") +
          " AND abs(b.betrag_cents) < ? "
          "ORDER BY b.konto_id, abs(julianday(b.buchungsdatum) - julianday(?)), b.id",
      {tag_plus(b->datum, -FENSTER_TAGE), tag_plus(b->datum, FENSTER_TAGE), b->waehrung, ziel, b->datum});
  std::vector<std::vector<const db::Zeile*>> konten;
  std::int64_t letztes = -1;
  for (const auto& z : rows) {
    if (z["konto_id"].as_int() != letztes) {
      konten.emplace_back();
      letztes = z["konto_id"].as_int();
    }
    // The cap bounds the nested loops: 60 bookings make at most 1770 pairs and 34220 triples per
    // account. The rows dropped are those furthest from the document date.
    if (konten.back().size() < KOMBINATION_BUCHUNGEN) konten.back().push_back(&z);
  }
  struct Kand {
    double rang;
    Kombination k;
  };
  std::vector<Kand> alle;
  auto bilden = [&](std::vector<const db::Zeile*> teil) {
    Kombination k;
    k.konto = (*teil[0])["konto"].as_text();
    k.konto_art = (*teil[0])["konto_art"].as_text();
    double name = 0;
    int weiteste = 0;
    for (const auto* z : teil) {
      name = std::max(name, namenstreffer(*b, *z));
      weiteste = std::max(weiteste, tage_zwischen((*z)["buchungsdatum"].as_text(), b->datum));
      Treffer t;
      t.buchung_id = (*z)["id"].as_int();
      t.konto = k.konto;
      t.konto_art = k.konto_art;
      t.buchungsdatum = (*z)["buchungsdatum"].as_text();
      t.betrag_cents = (*z)["betrag_cents"].as_int();
      t.gegenpartei = (*z)["gegenpartei"].opt_text();
      // The purpose stands in for a missing counterparty, so the person choosing still sees what
      // the booking was.
      if (!t.gegenpartei || t.gegenpartei->empty()) t.gegenpartei = (*z)["zweck"].opt_text();
      t.waehrung = (*z)["waehrung"].opt_text().value_or("EUR");
      k.buchungen.push_back(std::move(t));
    }
    k.grund = i18n::formatieren(i18n::gettext("%(n)s Buchungen ergeben zusammen genau den Betrag"),
                                util::Json{{"n", teil.size()}});
    if (name >= 0.5) k.grund += ", " + i18n::gettext("Name passt");
    // Fewer parts rank higher, a matching name is worth half a part, and the furthest booking
    // costs up to one. A pair with the name and 5 days away gets -2 + 0.5 - 5/45, about -1.61; a
    // triple cannot exceed -2.5, yet it can beat a distant pair without the name.
    const double rang = -static_cast<double>(teil.size()) + (name >= 0.5 ? 0.5 : 0) -
                        static_cast<double>(weiteste) / FENSTER_TAGE;
    alle.push_back({rang, std::move(k)});
  };
  for (const auto& c : konten)
    for (std::size_t i = 0; i < c.size(); ++i)
      for (std::size_t j = i + 1; j < c.size(); ++j) {
        // All loaded amounts share one sign, so adding absolute values is exact. With i < j < k
        // each set is tried once.
        const auto summe = std::llabs((*c[i])["betrag_cents"].as_int()) + std::llabs((*c[j])["betrag_cents"].as_int());
        if (summe == ziel) {
          bilden({c[i], c[j]});
        } else if (summe < ziel) {
          // A third booking is sought only while something is missing: for 10000 with 4000 + 3500
          // it has to be exactly 2500.
          for (std::size_t k = j + 1; k < c.size(); ++k)
            if (std::llabs((*c[k])["betrag_cents"].as_int()) == ziel - summe) bilden({c[i], c[j], c[k]});
        }
      }
  std::stable_sort(alle.begin(), alle.end(), [](const Kand& a, const Kand& b) { return a.rang > b.rang; });
  std::vector<Kombination> out;
  for (auto& k : alle) {
    if (out.size() >= limit) break;
    out.push_back(std::move(k.k));
  }
  return out;
}

// ISO dates sort as text in calendar order, so plain string comparison is enough here and in the
// coverage functions below.
std::vector<Bereich> bereiche_verbinden(std::vector<Bereich> bereiche) {
  std::sort(bereiche.begin(), bereiche.end());
  std::vector<Bereich> out;
  for (auto& b : bereiche) {
    // Adjacent days join: a period ending 2024-01-31 takes in one starting 2024-02-01, while a
    // start on 2024-02-02 leaves a gap. The maximum keeps a period lying inside the current one
    // from shortening it.
    if (!out.empty() && b.first <= tag_plus(out.back().second, 1))
      out.back().second = std::max(out.back().second, b.second);
    else
      out.push_back(std::move(b));
  }
  return out;
}

std::map<std::int64_t, KontoBereiche> gepruefte_bereiche(db::Connection& conn, const std::optional<std::string>& art) {
  std::map<std::int64_t, KontoBereiche> out;
  std::map<std::int64_t, std::vector<Bereich>> roh;
  for (const auto& z : db::abgedeckte_zeitraeume(conn, art)) {
    const auto id = z["konto_id"].as_int();
    out[id].konto = z["bezeichnung"].as_text();
    roh[id].emplace_back(z["von"].as_text().substr(0, 10), z["bis"].as_text().substr(0, 10));
  }
  // Joining waits until all rows are collected, because an account's periods may only touch once
  // the whole set is sorted.
  for (auto& [id, b] : roh) out[id].bereiche = bereiche_verbinden(std::move(b));
  return out;
}

// One joined period of a single account has to span the whole range; two accounts that each cover
// half do not count together. The break lists an account once.
std::vector<std::string> konten_die_luecklos_decken(db::Connection& conn, const std::string& von,
                                                    const std::string& bis, const std::optional<std::string>& art) {
  std::vector<std::string> out;
  for (const auto& [id, kb] : gepruefte_bereiche(conn, art))
    for (const auto& b : kb.bereiche)
      if (b.first <= von && b.second >= bis) {
        out.push_back(kb.konto);
        break;
      }
  return out;
}

// Follows each company account on its own and returns the furthest day among them; coverage is not
// passed from one account to another.
std::optional<std::string> abgedeckt_bis(db::Connection& conn, const std::string& datum) {
  std::optional<std::string> weitestes;
  for (const auto& [id, kb] : gepruefte_bereiche(conn, std::string("FIRMA"))) {
    std::optional<std::string> erreicht;
    for (const auto& b : kb.bereiche) {
      if (!erreicht) {
        // Periods are sorted, so once one starts after `datum` no later one can contain it.
        if (b.first > datum) break;
        if (b.second < datum) continue;
        erreicht = b.second;
      } else if (b.first <= tag_plus(*erreicht, 1)) {
        erreicht = std::max(*erreicht, b.second);
      } else {
        break;
      }
    }
    if (erreicht && (!weitestes || *erreicht > *weitestes)) weitestes = erreicht;
  }
  return weitestes;
}

// Decides in fixed order: missing data, then a stored payment, then statement coverage. It reads
// existing links and does not search for candidates, so matching has to run first for a "not
// found" to mean anything.
std::pair<std::string, std::string> kontocheck(db::Connection& conn, std::int64_t document_id,
                                               const std::optional<std::string>& heute) {
  auto ex = conn.query_one("SELECT gross_amount_cents, document_date FROM extractions WHERE document_id = ?",
                           {document_id});
  if (!ex || (*ex)["gross_amount_cents"].is_null() || (*ex)["document_date"].is_null())
    return {UNKLAR, "Ohne Betrag und Belegdatum lässt sich nichts abgleichen."};
  // A payment may be stored as the direct link on the booking or as a share row; either is enough.
  // Shares of zero or less do not count as payment.
  auto zahlung = conn.query_one(
      "SELECT k.bezeichnung, k.art FROM buchungen b JOIN konten k ON k.id = b.konto_id WHERE b.document_id = ?1 "
      "UNION ALL SELECT * FROM (SELECT k.bezeichnung, k.art FROM zahlungsanteile z JOIN buchungen b ON "
      "b.id = z.buchung_id JOIN konten k ON k.id = b.konto_id WHERE z.document_id = ?1 AND z.betrag_cents > 0) "
      "LIMIT 1",
      {document_id});
  if (zahlung) {
    const util::Json w{{"konto", (*zahlung)[0].as_text()}};
    if ((*zahlung)[1].as_text() == "FIRMA")
      return {BESTAETIGT, i18n::formatieren(i18n::gettext("Zahlung gefunden auf %(konto)s."), w)};
    return {PRIVAT_BEZAHLT,
            i18n::formatieren(i18n::gettext("Zahlung gefunden auf %(konto)s, das ist kein Firmenkonto."), w)};
  }
  const std::string von = (*ex)["document_date"].as_text().substr(0, 10);
  // The payment window ends at today at the latest, since no statement can cover future days. A
  // document of 2024-03-01 is checked until 2024-04-15, but only until 2024-03-20 if that is
  // today.
  const std::string bis = std::min(tag_plus(von, FENSTER_TAGE), heute.value_or(util::heute_iso()));
  const auto decken = konten_die_luecklos_decken(conn, von, bis, std::string("FIRMA"));
  if (decken.empty()) {
    // Partly covered is still KEIN_AUSZUG, but the sentence names the day reached so the user
    // knows which statement to add.
    if (auto reicht = abgedeckt_bis(conn, von))
      return {KEIN_AUSZUG,
              i18n::formatieren(i18n::gettext("Bis %(bis)s nachgesehen, keine passende Buchung. Für die Zeit danach bis "
                                              "%(ende)s fehlt noch ein geprüfter Firmenauszug."),
                                {{"bis", de_datum(*reicht)}, {"ende", de_datum(bis)}})};
    return {KEIN_AUSZUG, i18n::formatieren(i18n::gettext("Kein geprüfter Firmenauszug, der %(von)s bis %(bis)s "
                                                         "durchgehend abdeckt, nicht nachgesehen, nicht widerlegt."),
                                           {{"von", de_datum(von)}, {"bis", de_datum(bis)}})};
  }
  std::string liste;
  for (const auto& k : decken) liste += (liste.empty() ? "" : ", ") + k;
  // Reached only when at least one company account covers the window without a gap; absence of a
  // booking proves nothing before that.
  return {NICHT_GEFUNDEN,
          i18n::formatieren(i18n::gettext("Keine passende Buchung auf %(konten)s im ganzen Zahlungsfenster, nach §1 "
                                          "der Belegablage keine Firmenausgabe."),
                            {{"konten", liste}})};
}

}  // namespace fendrel::kontoauszug
