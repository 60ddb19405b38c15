// Base rate, late-payment interest, dunning levels and payment events.
#include <algorithm>
#include <charconv>
#include <chrono>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/zahlformat.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/zeit.hpp"

namespace fendrel::zahlungen {

using db::Wert;
using util::Json;
namespace chr = std::chrono;

namespace {

// A setting's number as the decimal of its shortest text ("9.0" is 9.0).
Decimal aus_zahl(double v) {
  // 32 characters hold the shortest text of any double. to_chars writes no terminating zero, so
  // the length comes from end, and it ignores the locale, so the decimal separator stays a point.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return Decimal::from_string(std::string_view(buf, end - buf));
}

}  // namespace

// The ascending order is relied on elsewhere: basiszins_satz_am takes the last entry that fits,
// and verzugszinsen the first change after a day.
std::vector<db::Zeile> basiszins_liste(db::Connection& conn) {
  return conn.query("SELECT gueltig_ab, satz FROM basiszins ORDER BY gueltig_ab");
}

// The start day is the key, so a second rate for the same day replaces the first instead of adding
// an entry.
void basiszins_setzen(db::Connection& conn, const Datum& tag, const Decimal& satz) {
  db::in_transaktion(conn, [&] {
    conn.execute("INSERT INTO basiszins (gueltig_ab, satz) VALUES (?, ?) ON CONFLICT(gueltig_ab) DO UPDATE SET satz "
                 "= excluded.satz",
                 {iso(tag), satz.to_string()});
  });
}

void basiszins_entfernen(db::Connection& conn, const Datum& tag) {
  db::in_transaktion(conn, [&] { conn.execute("DELETE FROM basiszins WHERE gueltig_ab = ?", {iso(tag)}); });
}

// A copy in memory, so that the interest for many sections or claims can be worked out without a
// query for each day.
Basiszinstafel basiszins_tafel(db::Connection& conn) {
  Basiszinstafel t;
  for (const auto& z : basiszins_liste(conn))
    if (!z[0].is_null()) t.emplace_back(z[0].as_text(), z[1].as_text());  // a day-less entry never applies
  return t;
}

// With entries from 2023-07-01 and 2024-01-01, the day 2024-03-15 gets the second, 2023-12-31 the
// first and 2023-06-30 none. The table must be sorted by day, since the loop keeps the last hit it
// sees.
std::optional<std::pair<Datum, Decimal>> basiszins_satz_am(const Basiszinstafel& tafel, const Datum& tag) {
  // the last entry whose text sorts at or before the day's ISO text; a
  // damaged entry there gives no rate rather than an older one
  const std::string bis = iso(tag);
  const std::pair<std::string, std::string>* treffer = nullptr;
  for (const auto& e : tafel)
    if (e.first <= bis) treffer = &e;
  if (!treffer) return std::nullopt;
  auto d = iso_tag(treffer->first);
  auto s = Decimal::parse(treffer->second);
  if (!d || !s) return std::nullopt;
  return std::pair{*d, *s};
}

// Loads the whole table on each call; loops over many days should load it once and use the
// overload above.
std::optional<std::pair<Datum, Decimal>> basiszins_satz_am(db::Connection& conn, const Datum& tag) {
  return basiszins_satz_am(basiszins_tafel(conn), tag);
}

std::optional<Decimal> basiszins_am(db::Connection& conn, const Datum& tag) {
  auto s = basiszins_satz_am(conn, tag);
  if (!s) return std::nullopt;
  return s->second;
}

// The base rate is set anew on 1 January and 1 July, so these are the days an entry is measured
// against: 2024-08-20 gives 2024-07-01.
Datum halbjahr_beginn(const Datum& tag) {
  return Datum{tag.year(), static_cast<unsigned>(tag.month()) <= 6 ? chr::January : chr::July, chr::day(1)};
}

// Rounds before the number is put into the language's form, so 3.625 shows as 3.63 with that
// language's separator.
std::string satztext(const Decimal& satz) {
  return i18n::zahl_in_sprache(satz.quantize(2, util::Rounding::half_up).to_string());
}

// Empty text means there is nothing to warn about. mit_weg adds where to enter the rate, for
// places where that direction helps.
std::string BasiszinsLage::hinweis(bool mit_weg) const {
  if (!veraltet || !juengster_ab) return "";
  std::string t = i18n::formatieren(
      i18n::gettext("Der Basiszins ist seit %(datum)s nicht gepflegt. Die Zinsen rechnen mit diesem Satz weiter."),
      Json{{"datum", datumtext(juengster_ab)}});
  if (mit_weg) t += " " + i18n::gettext("Nachtragen unter Einstellungen, Basiszins.");
  return t;
}

Json BasiszinsLage::als_dict(bool mit_weg) const {
  return Json{{"juengster_ab", juengster_ab ? Json(iso(*juengster_ab)) : Json(nullptr)},
              {"deckt_ab", deckt_ab ? Json(iso(*deckt_ab)) : Json(nullptr)},
              {"veraltet", veraltet},
              {"hinweis", hinweis(mit_weg)}};
}

// The state is outdated when the entry in force began before the half-year of the day asked for.
// On 2024-08-20 an entry from 2024-01-01 is outdated, one from 2024-07-01 is not. With no usable
// entry juengster_ab stays empty and veraltet is false, so the lack of any rate has to be read
// from the empty field.
BasiszinsLage basiszins_lage(db::Connection& conn, std::optional<Datum> stichtag) {
  const Datum tag = stichtag.value_or(heute());
  BasiszinsLage l;
  l.deckt_ab = iso_tag(conn.scalar("SELECT MIN(gueltig_ab) FROM basiszins").opt_text());
  if (auto s = basiszins_satz_am(conn, tag)) l.juengster_ab = s->first;
  l.veraltet = l.juengster_ab && *l.juengster_ab < halbjahr_beginn(tag);
  return l;
}

std::optional<Decimal> verzugszinsen(db::Connection& conn, const config::Settings& settings, const Decimal& betrag,
                                     const Datum& erster, const Datum& letzter, bool privatkunde) {
  // Checked here as well, so that a claim without interest does not load the table.
  if (betrag <= Decimal(0) || letzter < erster) return Decimal(0);
  return verzugszinsen(basiszins_tafel(conn), settings, betrag, erster, letzter, privatkunde);
}

// Splits the period at each change of the base rate and adds up the sections. An empty result
// means that some day has no usable rate, which is different from zero interest. Example: 1000
// from 2024-06-20 to 2024-07-10, surcharge 9, base rate 3 and from 2024-07-01 2. The first section
// has 11 days at 12 percent, 3.6164; the second 10 days at 11 percent, 3.0137; together 6.63.
std::optional<Decimal> verzugszinsen(const Basiszinstafel& tafel, const config::Settings& settings,
                                     const Decimal& betrag, const Datum& erster, const Datum& letzter,
                                     bool privatkunde) {
  if (betrag <= Decimal(0) || letzter < erster) return Decimal(0);
  const Decimal aufschlag = aus_zahl(privatkunde ? settings.zahlungen.zins_aufschlag_privat()
                                                 : settings.zahlungen.zins_aufschlag_geschaeft());
  // Takes over the order of the table, so the first change later than a day is also the nearest
  // one.
  std::vector<Datum> wechsel;
  for (const auto& e : tafel)
    if (auto d = iso_tag(e.first)) wechsel.push_back(*d);
  Decimal summe(0);
  Datum tag = erster;
  while (tag <= letzter) {
    auto s = basiszins_satz_am(tafel, tag);
    // One uncovered section voids the whole result, as a partial sum would look like a complete
    // amount.
    if (!s) return std::nullopt;
    const auto* satz = &s->second;
    Datum ende = letzter;
    for (const auto& w : wechsel)
      if (w > tag) {
        // The section ends on the day before the new rate starts, or earlier if the period does.
        ende = std::min(letzter, plus_tage(w, -1));
        break;
      }
    // Both ends count, so a section of a single day has n = 1.
    const std::int64_t n = tage_zwischen(tag, ende) + 1;
    // left to right: amount × rate / 100 × n / 365
    Decimal teil = Decimal::divide(betrag * (*satz + aufschlag), Decimal(100), 24, util::Rounding::half_even);
    // The sections keep 24 decimal places, so that splitting a period does not add up rounding
    // errors of a cent each.
    teil = Decimal::divide(teil * Decimal(n), Decimal(365), 24, util::Rounding::half_even);
    summe += teil;
    // ende is never before tag, so each round moves on by at least one day and the loop ends.
    tag = plus_tage(ende, 1);
  }
  // The only rounding to cents, done on the sum.
  return summe.quantize(2, util::Rounding::half_up);
}

// Tests from the highest level down, and each limit itself still belongs to the level below. With
// 7 days of grace and 14 for ausbleiben, day 7 gives 0, day 8 gives 1, day 15 gives 2, and day 31
// gives 3 in Germany and 2 elsewhere.
int stufe(std::int64_t tage_ueber, const config::Settings& settings) {
  const auto karenz = settings.zahlungen.karenz_tage();
  // Keeps the second limit from falling below the first. With 10 days of grace and 5 here, both
  // become 10 and day 11 goes straight to level 2.
  const auto ausbleiben = std::max(settings.zahlungen.ausbleiben_tage(), karenz);
  if (tage_ueber > 30 && settings.zahlungen.land() == "DE") return 3;
  if (tage_ueber > ausbleiben) return 2;
  if (tage_ueber > karenz) return 1;
  return 0;
}

// Regular payments within ten days of the turn of the year count for the year they were due in.
// Booked on 2025-01-08 and due on 2024-12-30 gives 2024; booked on 2024-12-28 and due on
// 2025-01-03 gives 2025. A payment that is not regular, or has no due date, stays in the year of
// its booking.
int wirtschaftsjahr(const Datum& buchung, const std::optional<Datum>& faellig, bool regelmaessig) {
  const int jahr = static_cast<int>(buchung.year());
  if (!regelmaessig || !faellig) return jahr;
  const int fj = static_cast<int>(faellig->year());
  const unsigned m = static_cast<unsigned>(buchung.month()), t = static_cast<unsigned>(buchung.day());
  if (m == 1 && t <= 10 && fj == jahr - 1) return jahr - 1;
  if (m == 12 && t >= 22 && fj == jahr + 1) return jahr + 1;
  return jahr;
}

// ---- events -----------------------------------------------------------------------

bool ereignis(db::Connection& conn, const Ereignis& e) {
  // Returns true only if a row was added, so a caller can tell a new event from one whose key was
  // already there.
  return db::in_transaktion(conn, [&] {
    conn.execute(
        "INSERT OR IGNORE INTO ereignisse (schluessel, art, document_id, buchung_id, betrag_cents, text) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {e.schluessel, e.art, Wert(e.document_id), Wert(e.buchung_id),
         e.betrag ? Wert(e.betrag->to_cents(util::Rounding::half_up)) : Wert(), e.text});
    // Must directly follow the insert in the same transaction, as changes() reports on the latest
    // statement.
    return conn.changes() > 0;
  });
}

namespace {
// Shared by ereignisse and zaehler so that list and count see the same rows. The left joins keep
// events without a document or booking, and "1 = 1" lets each filter be appended with AND.
const char* const EREIGNIS_BEDINGUNG =
    " FROM ereignisse v LEFT JOIN documents d ON d.id = v.document_id LEFT JOIN extractions e ON e.document_id = "
    "v.document_id LEFT JOIN buchungen b ON b.id = v.buchung_id WHERE 1 = 1";
}

// The placeholders are positional: each filter must push its value in the same order as its text
// is appended, with the limit last.
std::vector<Json> ereignisse(db::Connection& conn, bool nur_neue, int limit, std::optional<std::int64_t> document_id,
                             const std::optional<std::string>& ab) {
  std::string sql =
      "SELECT v.id, v.schluessel, v.art, v.document_id, v.buchung_id, v.betrag_cents, v.text, v.angelegt, "
      "v.gesehen, v.gemeldet, d.file_name, COALESCE(NULLIF(e.currency, ''), NULLIF(b.waehrung, ''), 'EUR')";
  sql += EREIGNIS_BEDINGUNG;
  std::vector<Wert> params;
  // Events whose document has no date, or that have no document, pass this filter.
  if (ab) {
    sql += " AND (e.document_date IS NULL OR e.document_date >= ?)";
    params.push_back(*ab);
  }
  if (nur_neue) sql += " AND v.gesehen IS NULL";
  if (document_id) {
    sql += " AND v.document_id = ?";
    params.push_back(*document_id);
  }
  // The id breaks ties between events of the same moment, so the later one comes first.
  sql += " ORDER BY v.angelegt DESC, v.id DESC LIMIT ?";
  params.push_back(limit);
  std::vector<Json> liste;
  for (const auto& z : conn.query(sql, params)) {
    auto text = z[6].as_text();
    const auto waehrung = z[11].as_text();
    // A euro amount in the stored text takes the currency of the event: with CHF, "50,00 €"
    // becomes "50,00 CHF". The currency comes from the document, then from the booking, then falls
    // back to EUR.
    if (waehrung != "EUR") {
      const std::string zeichen = " €";
      for (std::size_t pos; (pos = text.find(zeichen)) != std::string::npos;)
        text.replace(pos, zeichen.size(), " " + waehrung);
    }
    // Null stays null in the JSON, so a reader can tell a missing value from an empty text or a
    // zero.
    auto t = [](const Wert& w) { return w.is_null() ? Json(nullptr) : Json(w.as_text()); };
    auto i = [](const Wert& w) { return w.is_null() ? Json(nullptr) : Json(w.as_int()); };
    liste.push_back(Json{{"id", z[0].as_int()},     {"schluessel", z[1].as_text()}, {"art", z[2].as_text()},
                         {"document_id", i(z[3])},  {"buchung_id", i(z[4])},        {"betrag_cents", i(z[5])},
                         {"text", text},            {"angelegt", z[7].as_text()},   {"gesehen", t(z[8])},
                         {"gemeldet", t(z[9])},     {"file_name", t(z[10])},        {"waehrung", waehrung}});
  }
  return liste;
}

// Touches unseen events only, so the first time of seeing is kept. The result is the number newly
// marked; a repeated call gives 0.
int gesehen(db::Connection& conn, std::optional<std::int64_t> ereignis_id) {
  return db::in_transaktion(conn, [&] {
    const auto jetzt = util::lokale_zeit("%Y-%m-%d %H:%M:%S");
    if (ereignis_id)
      conn.execute("UPDATE ereignisse SET gesehen = ? WHERE id = ? AND gesehen IS NULL", {jetzt, *ereignis_id});
    else
      conn.execute("UPDATE ereignisse SET gesehen = ? WHERE gesehen IS NULL", {jetzt});
    return conn.changes();
  });
}

// The filters must stay the same as in ereignisse with nur_neue. There is no limit here, so the
// count may exceed the length of the list.
int zaehler(db::Connection& conn, const std::optional<std::string>& ab) {
  std::string sql = std::string("SELECT COUNT(*)") + EREIGNIS_BEDINGUNG + " AND v.gesehen IS NULL";
  std::vector<Wert> params;
  if (ab) {
    sql += " AND (e.document_date IS NULL OR e.document_date >= ?)";
    params.push_back(*ab);
  }
  return static_cast<int>(conn.scalar(sql, params).as_int());
}

// The table is static and built once, so it holds the marked source texts and gettext runs at each
// lookup. An unknown kind comes back as its own key.
std::string art_text(std::string_view art) {
  static const std::pair<std::string_view, std::string_view> TITEL[] = {
      {"eingang_voll", i18n::vormerken("Zahlung eingegangen")},
      {"eingang_teil", i18n::vormerken("Teilzahlung eingegangen")},
      {"ueberzahlung", i18n::vormerken("Überzahlung")},
      {"zahlung_ausgang", i18n::vormerken("Rechnung bezahlt")},
      {"ruecklastschrift", i18n::vormerken("Rücklastschrift")},
      {"erinnerung", i18n::vormerken("Erinnerung fällig")},
      {"ausbleiben", i18n::vormerken("Nichts eingegangen")},
      {"verzug", i18n::vormerken("Verzug")},
      {"faellig_eingang", i18n::vormerken("Eingangsrechnung überfällig")},
      {"guthaben", i18n::vormerken("Guthaben")},
      {"verjaehrung", i18n::vormerken("Verjährung naht")},
      {"geloest", i18n::vormerken("Zuordnung gelöst")},
      // The bank match's own events reach the same notice lists.
      {"auto_zugeordnet", i18n::vormerken("Automatisch zugeordnet")},
      {"auto_aufgehoben", i18n::vormerken("Zuordnung aufgehoben")},
  };
  for (const auto& [k, t] : TITEL)
    if (k == art) return i18n::gettext(t);
  return std::string(art);
}

// An empty interest value is the case where verzugszinsen found no rate for some day. Two
// different start days mean that several base rates went into the amount, so both are named.
std::string zinstext(const Posten& p) {
  if (!p.verzugszinsen) return i18n::gettext("nicht berechenbar");
  std::string t = geldtext(p.verzugszinsen, p.waehrung);
  if (p.basiszins_ab) {
    if (p.basiszins_von && *p.basiszins_von != *p.basiszins_ab)
      t += " (" +
           i18n::formatieren(i18n::gettext("Basiszinssätze ab %(von)s, zuletzt ab %(datum)s"),
                             Json{{"von", datumtext(p.basiszins_von)}, {"datum", datumtext(p.basiszins_ab)}}) +
           ")";
    else
      t += " (" +
           i18n::formatieren(i18n::gettext("Basiszins ab %(datum)s"), Json{{"datum", datumtext(p.basiszins_ab)}}) + ")";
  }
  return t;
}

std::pair<std::string, std::string> erinnerung_text(db::Connection& conn, const config::Settings& settings,
                                                    std::int64_t document_id) {
  auto p = posten(conn, settings, document_id);
  // The one check that keeps reminders to outgoing invoices; erinnerung_entwurf relies on it.
  if (!p || p->richtung != AUS) throw PostenFehler(i18n::gettext("Eine Erinnerung gibt es nur zu Ausgangsrechnungen."));
  const auto& namen = settings.company.names();
  const std::string unterschrift = !namen.empty() && !namen.front().empty() ? namen.front() : "fendrel";
  const std::string nummer = p->nummer && !p->nummer->empty()
                                 ? *p->nummer
                                 : i18n::formatieren(i18n::gettext("Beleg %(id)s"), Json{{"id", document_id}});
  // One set of values serves all sentences; each picks its placeholders by name, so translations
  // may reorder them.
  const Json werte{{"nummer", nummer},
                   {"datum", datumtext(p->datum)},
                   {"brutto", geldtext(p->brutto, p->waehrung)},
                   {"offen", geldtext(p->offen(), p->waehrung)},
                   {"mahnkosten", geldtext(p->mahnkosten, p->waehrung)},
                   {"zinsen", geldtext(p->zinsen, p->waehrung)},
                   {"faellig", datumtext(p->faellig)}};
  auto f = [&](const char* t) { return i18n::formatieren(i18n::gettext(t), werte); };
  // Levels 0 and 1 are still a friendly reminder, from 2 on the subject speaks of a Mahnung. The
  // level is the stored one, as erinnerung_entwurf raises it only after the text is made.
  const std::string betreff =
      p->mahnstufe <= 1 ? f("Zahlungserinnerung: Rechnung %(nummer)s") : f("Mahnung: Rechnung %(nummer)s");
  std::vector<std::string> z;
  z.push_back(i18n::gettext("Guten Tag,"));
  z.push_back("");
  // An invoice without a date gets its own sentence, so that no gap is left after "vom".
  std::string satz = p->datum ? f("zu unserer Rechnung %(nummer)s vom %(datum)s über %(brutto)s")
                              : f("zu unserer Rechnung %(nummer)s über %(brutto)s");
  satz += " ";
  satz += p->gezahlt > Decimal(0) ? f("ist bis heute nur ein Teil eingegangen; offen sind %(offen)s.")
                                  : f("ist bis heute kein Zahlungseingang zu verzeichnen.");
  z.push_back(satz);
  z.push_back(f("Fällig war der Betrag am %(faellig)s."));
  // One amount above zero brings in the whole sentence, so the other may be shown as zero.
  if (p->mahnkosten > Decimal(0) || p->zinsen > Decimal(0))
    z.push_back(f("Dazu kommen %(mahnkosten)s Mahnkosten und %(zinsen)s Verzugszinsen; insgesamt offen: %(offen)s."));
  z.push_back("");
  // Asking for the number as purpose helps the later match: richtungsbelege searches the booking
  // texts for it.
  z.push_back(f("Bitte überweisen Sie %(offen)s in den nächsten Tagen und geben Sie als Verwendungszweck %(nummer)s "
                "an, damit die Zahlung sofort zugeordnet wird."));
  z.push_back(f("Sollte die Zahlung inzwischen erfolgt sein, betrachten Sie dieses Schreiben bitte als gegenstandslos."));
  z.push_back("");
  z.push_back(i18n::gettext("Mit freundlichen Grüßen"));
  z.push_back(unterschrift);
  std::string text;
  // Joined without a final newline; erinnerung_entwurf adds one for the .md and .txt files.
  for (std::size_t i = 0; i < z.size(); ++i) text += (i ? "\n" : "") + z[i];
  return {betreff, text};
}

}  // namespace fendrel::zahlungen
