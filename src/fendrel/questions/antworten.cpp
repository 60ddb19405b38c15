/*
 * Turns a parsed question into the answer text with its sources, suggestions and the request as
 * JSON. After the early exits (unclear question, question back, payments, no hits, words without a
 * position) a single result of the search feeds either the grouped table or the branch for the
 * intent. Where the values of all hits were read by the pass, figures are added up in memory;
 * otherwise SQL computes them from the same condition and parameters. Both ways must agree in
 * figures and order, so a change to one needs the same change in the other. Amounts are whole
 * cents, summed per currency.
 */
#include "fendrel/questions/antworten.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/questions/hinweise.hpp"
#include "fendrel/questions/parteien.hpp"
#include "fendrel/questions/treffer.hpp"
#include "fendrel/questions/zahlungsfragen.hpp"
#include "fendrel/questions/zeitangaben.hpp"
#include "fendrel/util/decimal.hpp"
#include "fendrel/util/text.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using db::Wert;
using util::Json;

namespace {

// Ends in an open WHERE, so a condition must follow directly. The conditions rely on the aliases d
// and e, and the inner join leaves out a document that has no extraction row.
const char* const FROM = " FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE ";

std::string fmt(const std::string& text, const Json& werte) { return i18n::formatieren(text, werte); }

// A missing date goes on as an empty string, so datum_oder decides what is shown for it.
std::string datum_iso(const std::optional<std::string>& iso) { return datum_oder(Wert(iso.value_or(""))); }

// The smaller of n and the row count keeps the end iterator inside a list shorter than n.
std::vector<db::Zeile> erste_n(const std::vector<db::Zeile>& rows, std::size_t n) {
  return {rows.begin(), rows.begin() + static_cast<long>(std::min(n, rows.size()))};
}

// A result without a gross sum gives an empty map, where at() would throw.
Summen gross(const Ergebnis& e) {
  auto it = e.summen.find("gross");
  return it == e.summen.end() ? Summen{} : it->second;
}

// c / n rounded to a whole cent, an exact half to the even cent.
std::int64_t geteilt(std::int64_t c, std::int64_t n) {
  // The division works on the magnitude, so a negative amount rounds as its positive twin does: -7
  // over 2 gives -4, just as 7 over 2 gives 4. n must be above zero; the callers check that first.
  const bool neg = c < 0;
  const std::int64_t a = neg ? -c : c;
  std::int64_t q = a / n;
  const std::int64_t r = a % n;
  // Compares twice the remainder with n to stay in whole numbers. 5 over 2 gives q 2 and r 1, an
  // exact half with q even, so it stays 2; 7 over 2 gives q 3, odd, and goes up to 4.
  if (2 * r > n || (2 * r == n && q % 2 == 1)) ++q;
  return neg ? -q : q;
}

// Adds the counts of all currencies. The result can be lower than e.anzahl, since hits without an
// amount are missing from it.
std::int64_t mit_betrag(const Ergebnis& e) {
  std::int64_t n = 0;
  for (const auto& [w, c] : e.mit_betrag) n += c;
  return n;
}

// Whether the pass over the hits read the values of each one.
bool gelesen(const Ergebnis& e) { return e.anzahl > 0 && e.werte.size() == static_cast<std::size_t>(e.anzahl); }

// ---- answers per intent ----

std::vector<std::string> wann(const Anfrage& a, const Ergebnis& e) {
  std::vector<std::string> z;
  // The upper end of the hits' dates serves as the latest occurrence; with a single hit it is the
  // date of that hit.
  const auto datum = datum_iso(e.bis);
  if (e.anzahl == 1)
    z.push_back(fmt(i18n::gettext("%(gesucht)s gab es einmal, am %(datum)s:"), Json{{"gesucht", gesucht(a)}, {"datum", datum}}));
  else
    z.push_back(fmt(i18n::gettext("%(gesucht)s gab es %(n)s-mal, zuletzt am %(datum)s:"),
                    Json{{"gesucht", gesucht(a)}, {"n", e.anzahl}, {"datum", datum}}));
  z.push_back(belegtabelle(erste_n(e.rows, 10)));
  // The rest is counted from e.anzahl and not from e.rows, which holds the rows fetched for
  // showing and can be shorter than the hits.
  if (e.anzahl > 10) z.push_back(weitere_text(e.anzahl - 10));
  return z;
}

// Lists the shops by number of documents. Figures arrive per shop and currency and are merged into
// one entry per shop, so a shop billed in EUR and PLN is one row with two sums.
std::vector<std::string> wo(db::Connection& conn, const Anfrage& a, const Ergebnis& e) {
  struct Laden {
    std::string name;
    std::int64_t n = 0;
    Summen summen;
    std::string zuletzt;
  };
  std::vector<Laden> laeden;
  // Merges one partial figure into the entry with the same name, or appends a new one. Appending
  // keeps the order of arrival, which later settles ties in the sort.
  auto dazu = [&](const std::string& name, const std::string& waehrung, std::int64_t n,
                  std::optional<std::int64_t> cents, const std::string& zuletzt) {
    auto it = std::find_if(laeden.begin(), laeden.end(), [&](const auto& l) { return l.name == name; });
    if (it == laeden.end()) it = laeden.insert(laeden.end(), Laden{name, 0, {}, ""});
    it->n += n;
    // Without cents the currency gets no entry at all, which differs from an entry of zero.
    if (cents) it->summen[waehrung] += *cents;
    // ISO dates compare correctly as text, and the empty start value is below any date.
    it->zuletzt = std::max(it->zuletzt, zuletzt);
  };
  if (gelesen(e)) {
    // From the pass over the hits, in the order of the grouping in SQL.
    struct Je {
      std::int64_t n = 0;
      std::optional<std::int64_t> cents;
      std::string zuletzt;
    };
    // Has to be the same word that the SQL below binds as its fallback, so that hits without a
    // party end up under one name either way.
    const auto unbekannt = i18n::gettext("unbekannt");
    // The sorted map yields name first, then currency, which stands in for GROUP BY 1, 2.
    std::map<std::pair<std::string, std::string>, Je> je;
    for (const auto& t : e.werte) {
      auto& g = je[{t.partei.value_or(unbekannt), t.waehrung}];
      ++g.n;
      // A hit whose amount does not count still raises n above. cents stays empty until a first
      // amount counts, like SUM over nothing but NULL.
      if (t.gezaehlt && t.brutto) g.cents = g.cents.value_or(0) + *t.brutto;
      if (t.datum) g.zuletzt = std::max(g.zuletzt, *t.datum);
    }
    for (const auto& [k, g] : je) dazu(k.first, k.second, g.n, g.cents, g.zuletzt);
  } else {
  const auto rows = conn.query("SELECT COALESCE(" + gegenpartei_sql() + ", ?) AS laden, " + WAEHRUNG +
                                   ", COUNT(*), SUM(" + gezaehlt("e.gross_amount_cents") + "), MAX(e.document_date)" +
                                   FROM + e.wo + " GROUP BY 1, 2",
                               [&] {
                                 // The placeholder for the fallback name stands in the SELECT
                                 // list, ahead of those in e.wo, so its value must come first in
                                 // the parameters.
                                 std::vector<Wert> p{i18n::gettext("unbekannt")};
                                 p.insert(p.end(), e.params.begin(), e.params.end());
                                 return p;
                               }());
  for (const auto& r : rows)
    dazu(r[0].as_text(), r[1].as_text(), r[2].as_int(),
         r[3].is_null() ? std::nullopt : std::optional<std::int64_t>(r[3].as_int()), r[4].as_text());
  }
  // Most documents first. The stable sort keeps shops with the same count in the order in which
  // they were gathered.
  std::stable_sort(laeden.begin(), laeden.end(), [](const auto& x, const auto& y) { return x.n > y.n; });
  std::vector<std::string> z;
  z.push_back(fmt(i18n::ngettext("%(gesucht)s: bei %(n)s Laden, zuletzt am %(datum)s:",
                                 "%(gesucht)s: bei %(n)s Läden, zuletzt am %(datum)s:", laeden.size()),
                  Json{{"gesucht", gesucht(a)}, {"n", laeden.size()}, {"datum", datum_iso(e.bis)}}));
  std::vector<std::vector<std::string>> t;
  // The table stops at 12 shops, while the heading above counts them all.
  for (std::size_t i = 0; i < laeden.size() && i < 12; ++i)
    t.push_back({laeden[i].name, std::to_string(laeden[i].n), geld(laeden[i].summen), datum_oder(Wert(laeden[i].zuletzt))});
  z.push_back(tabelle({i18n::gettext("Laden"), i18n::gettext("Belege"), i18n::gettext("Summe"), i18n::gettext("zuletzt")}, t));
  return z;
}

// Splits the VAT of the hits into output and input tax by document type. For a small business it
// returns a fixed explanation before any query runs; without settings the normal calculation
// applies.
std::vector<std::string> ust(db::Connection& conn, const Anfrage& a, const Ergebnis& e, const config::Settings* s) {
  if (s && profil::steuerstatus(*s) == "kleinunternehmer")
    return {i18n::gettext("Als Kleinunternehmer nach § 19 UStG weisen Sie keine Umsatzsteuer aus und ziehen keine "
                          "Vorsteuer, eine Zahllast gibt es deshalb nicht. Die Umsatzsteuer auf Eingangsrechnungen "
                          "steckt in den Ausgaben.")};
  const auto einnahmen = zahlungsposten::typen_mit_richtung(conn, "EINNAHME");
  Summen aus, vor;
  auto zurechnen = [&](const std::string& typ, const std::string& waehrung, std::int64_t cents) {
    // Only the types listed as income go to output tax; any other type is added to input tax.
    auto& ziel = std::find(einnahmen.begin(), einnahmen.end(), typ) != einnahmen.end() ? aus : vor;
    ziel[waehrung] += cents;
  };
  if (gelesen(e)) {
    for (const auto& t : e.werte)
      if (t.gezaehlt && t.ust) zurechnen(t.typ, t.waehrung, *t.ust);
  } else {
    // The SUM is NULL where no VAT amount counts in the group. Such a group is skipped, so its
    // currency does not appear as a zero.
    for (const auto& r : conn.query(std::string("SELECT e.document_type, ") + WAEHRUNG + ", SUM(" +
                                        gezaehlt("e.vat_amount_cents") + ")" + FROM + e.wo + " GROUP BY 1, 2",
                                    e.params))
      if (!r[2].is_null()) zurechnen(r[0].as_text(), r[1].as_text(), r[2].as_int());
  }
  std::vector<std::string> z;
  z.push_back(fmt(i18n::gettext("Umsatzsteuer %(belegen)s%(zeit)s:"), Json{{"belegen", aus_belegen(e.anzahl)}, {"zeit", zeit_text(a)}}));
  z.push_back(fmt(i18n::gettext("- Ausgangs-USt (Einnahmen): %(betrag)s"), Json{{"betrag", geld(aus)}}));
  z.push_back(fmt(i18n::gettext("- Vorsteuer (Ausgaben): %(betrag)s"), Json{{"betrag", geld(vor)}}));
  auto nur_euro = [](const Summen& x) { return !x.empty() && x.size() == 1 && x.count("EUR"); };
  if (nur_euro(aus) || nur_euro(vor) || (aus.empty() && vor.empty())) {
    // The difference is taken in EUR, and a side without EUR counts as 0: 19000 cents of output
    // tax and no input tax leave 19000, and two empty sides leave 0.
    const auto diff = (aus.count("EUR") ? aus.at("EUR") : 0) - (vor.count("EUR") ? vor.at("EUR") : 0);
    z.push_back(fmt(i18n::gettext("- Differenz (Ausgang minus Vorsteuer): %(betrag)s"),
                    Json{{"betrag", betragstext::fmt_cents(diff, "EUR")}}));
  }
  return z;
}

std::vector<std::string> summe_antwort(db::Connection& conn, const Anfrage& a, const Ergebnis& e,
                                       const config::Settings* s, std::optional<Datum> heute) {
  // With search words or phrases the sum of the matching positions comes first. If positionssumme
  // returns an answer, it replaces the whole text below; if not, the documents' full amounts are
  // used.
  if (!a.phrasen.empty() || !a.woerter.empty())
    if (auto p = positionssumme(conn, a, e)) return *p;
  std::vector<std::string> z;
  std::string spanne;
  // Three cases: two different dates give a range, one shared date gives a single day, and hits
  // without dates leave the span empty.
  if (e.von && e.bis && *e.von != *e.bis)
    spanne = fmt(i18n::gettext(", %(von)s bis %(bis)s"), Json{{"von", datum_iso(e.von)}, {"bis", datum_iso(e.bis)}});
  else if (e.bis)
    spanne = fmt(i18n::gettext(", am %(datum)s"), Json{{"datum", datum_iso(e.bis)}});
  z.push_back(fmt(i18n::gettext("%(gesucht)s: %(summe)s %(belegen)s%(spanne)s."),
                  Json{{"gesucht", gesucht(a)}, {"summe", geld(gross(e))}, {"belegen", in_belegen(e.anzahl)}, {"spanne", spanne}}));
  // Only when the question says nothing about payment. With paid or unpaid already asked for, the
  // line about the open part is left out.
  if (!a.bezahlt) {
    const auto op = offene_posten(conn, s, e, heute);
    if (op.anzahl > 0) {
      z.push_back(fmt(i18n::gettext("Davon noch offen: %(summe)s %(belegen)s."),
                      Json{{"summe", geld(op.summen)}, {"belegen", in_belegen(op.anzahl)}}));
      if (op.teilweise > 0)
        z.push_back(fmt(i18n::ngettext("%(n)s Rechnung davon ist teilweise bezahlt; offen ist der Rest.",
                                       "%(n)s Rechnungen davon sind teilweise bezahlt; offen ist der Rest.", op.teilweise),
                        Json{{"n", op.teilweise}}));
    }
  }
  // The line hangs on the net sum alone; a missing VAT sum is passed on as an empty map, because
  // at() would throw.
  if (e.summen.count("net"))
    z.push_back(fmt(i18n::gettext("Netto %(netto)s, Umsatzsteuer %(ust)s."),
                    Json{{"netto", geld(e.summen.at("net"))},
                         {"ust", geld(e.summen.count("vat") ? e.summen.at("vat") : Summen{})}}));
  if (!a.phrasen.empty() || !a.woerter.empty() || a.kategorie) {
    std::vector<std::string> pos;
    for (const auto& r : e.rows) {
      // Positions come from the fetched rows only. Equal texts are listed once, in the order of
      // their first appearance.
      const auto t = r["positionen"].as_text();
      if (!t.empty() && std::find(pos.begin(), pos.end(), t) == pos.end()) pos.push_back(t);
    }
    if (!pos.empty()) {
      std::string t;
      for (const auto& x : pos) t += (t.empty() ? "" : "; ") + x;
      // Cut to 300 so that many different positions cannot swell the answer.
      z.push_back(fmt(i18n::gettext("Getroffene Positionen: %(text)s"), Json{{"text", util::truncate_cp(t, 300)}}));
    }
  }
  return z;
}

std::vector<std::string> anzahl(const Anfrage& a, const Ergebnis& e) {
  std::vector<std::string> z;
  z.push_back(fmt(i18n::gettext("%(kopf)s, zusammen %(summe)s."), Json{{"kopf", belege_zu(a, e.anzahl)}, {"summe", geld(gross(e))}}));
  // Only the upper date is tested; datum_iso accepts a missing lower one.
  if (e.bis)
    z.push_back(fmt(i18n::gettext("Vom %(von)s bis %(bis)s."), Json{{"von", datum_iso(e.von)}, {"bis", datum_iso(e.bis)}}));
  return z;
}

// Returns at most n rows, ordered by amount. The pass only supplies the ids; erste_zeilen still
// fetches the rows, and without ids it gets a null pointer and has the ORDER BY to go by.
std::vector<db::Zeile> nach_betrag(db::Connection& conn, const Ergebnis& e, bool absteigend, int n) {
  // With every hit's amount read by the pass, the first ones by amount are
  // chosen here instead of a sorted walk over the hits in SQL; the same
  // order (the higher id first on the same amount), amounts of any type.
  std::vector<std::int64_t> ids;
  // The check for n > 0 also protects the cast to an unsigned size below, where a negative n would
  // become huge.
  const bool gewaehlt = gelesen(e) && n > 0;
  if (gewaehlt) {
    std::vector<std::pair<std::int64_t, std::int64_t>> mit;  // (amount, id)
    // werte and quellen are read side by side, so index i must mean the same hit in both. This is
    // why the sources may be moved out of the result only after this call. Hits without an amount
    // are left out, as the SQL condition below does.
    for (std::size_t i = 0; i < e.werte.size(); ++i)
      if (e.werte[i].brutto) mit.emplace_back(*e.werte[i].brutto, e.quellen[i].first);
    const auto k = std::min<std::size_t>(mit.size(), static_cast<std::size_t>(n));
    // Only the first k places need to be in order. With (500, id 3), (500, id 9) and (200, id 4),
    // descending and n = 2, the ids are 9 and 3. The comparison must stay in step with the ORDER
    // BY below.
    std::partial_sort(mit.begin(), mit.begin() + static_cast<std::ptrdiff_t>(k), mit.end(),
                      [absteigend](const auto& x, const auto& y) {
                        if (x.first != y.first) return absteigend ? x.first > y.first : x.first < y.first;
                        return x.second > y.second;
                      });
    for (std::size_t i = 0; i < k; ++i) ids.push_back(mit[i].second);
  }
  return erste_zeilen(conn,
                      "d.id AS id, d.file_name AS file_name, d.status AS status, e.document_type AS document_type, "
                      "e.document_date AS document_date, e.invoice_number AS invoice_number, e.supplier AS supplier, "
                      "e.customer AS customer, e.description AS description, e.gross_amount_cents AS "
                      "gross_amount_cents, e.currency AS currency, e.payment_due_date AS payment_due_date, "
                      "e.payment_date AS payment_date, '' AS positionen",
                      {}, e.wo + " AND e.gross_amount_cents IS NOT NULL", e.params,
                      std::string(" ORDER BY e.gross_amount_cents ") + (absteigend ? "DESC" : "ASC") + ", d.id DESC",
                      n, gewaehlt ? &ids : nullptr);
}

}  // namespace

// Asks back when a total over a party would mix invoices written and invoices received. Cheap
// checks on the request come first, and the database is asked only if they all pass.
std::optional<models::QaAnswer> rueckfrage(db::Connection& conn, const Anfrage& a) {
  static const std::set<std::string, std::less<>> ABSICHTEN_SUMME = {"ust", "offen", "summe", "anzahl", "durchschnitt"};
  // An inherited request is not questioned again, and only intents that add up or count can mix
  // the two directions; a list shows each document by itself.
  if (a.geerbt || !a.partei || !ABSICHTEN_SUMME.count(a.absicht)) return std::nullopt;
  // Matches exactly these two types in this order. A request without types also differs from the
  // list and ends here.
  if (a.typen != std::vector<std::string>{"INCOMING_INVOICE", "OUTGOING_INVOICE"}) return std::nullopt;
  const auto muster = "%" + *a.partei + "%";
  // Tests whether at least one such invoice exists; no row gives a null scalar. The column name is
  // pasted into the SQL and must therefore be a literal, while type and pattern are bound.
  auto gibt = [&](const char* typ, const char* spalte) {
    return !conn.scalar(std::string("SELECT 1") + FROM +
                            "d.status = 'PROCESSED' AND d.duplicate_of IS NULL AND e.document_type = ? AND e." + spalte +
                            " LIKE ? LIMIT 1",
                        {typ, muster})
                .is_null();
  };
  if (!(gibt("OUTGOING_INVOICE", "customer") && gibt("INCOMING_INVOICE", "supplier"))) return std::nullopt;
  const auto name = partei_name(a);
  models::QaAnswer ans;
  ans.text = fmt(i18n::gettext("Mit %(name)s rechnen Sie in beide Richtungen ab. Meinen Sie die Rechnungen, die Sie "
                               "geschrieben haben, oder die, die Sie bekommen haben? Beides zusammen ergäbe eine Summe, "
                               "die niemand gemeint hat."),
                 Json{{"name", name}});
  const auto& s = i18n::aktuell();
  // In other interface languages the question is still asked, but without suggestions.
  if (s == "de" || s == "en" || s == "pl")
    ans.vorschlaege = {fmt(i18n::gettext("Wie hoch sind die Ausgangsrechnungen an %(name)s?"), Json{{"name", name}}),
                       fmt(i18n::gettext("Wie hoch sind die Eingangsrechnungen von %(name)s?"), Json{{"name", name}})};
  ans.weg = "rueckfrage";
  return ans;
}

models::QaAnswer antworte(db::Connection& conn, Anfrage a, const config::Settings* settings, std::optional<Datum> heute) {
  Vorauswahlspeicher speicher;
  // The day is fixed once, so that open items, overdue dates and suggestions agree even if
  // midnight passes during the answer.
  const Datum tag = heute ? *heute : zeitangaben::heute_lokal();
  models::QaAnswer ans;
  // Attaches the request as it stands at the moment of return. It holds a by reference, so changes
  // made to a further down are included; a return that bypasses it would leave the answer without
  // its request.
  auto fertig = [&](models::QaAnswer x) {
    x.anfrage = a.als_dict();
    return x;
  };
  // 1 a question back
  if (!a.unklar.empty()) {
    // Each unclear point gets its own line, followed by how the question was understood. Nothing
    // is searched in this case.
    for (const auto& u : a.unklar) ans.text += u + "\n";
    ans.text += a.deutung();
    ans.vorschlaege = a.rueckfrage_vorschlaege;
    ans.weg = "rueckfrage";
    return fertig(std::move(ans));
  }
  // 2
  if (auto r = rueckfrage(conn, a)) return fertig(*r);
  // 3
  if (a.thema == "zahlungen") return fertig(zahlungsantwort(conn, a, settings, tag));
  // Unpaid invoices are finance's open items: whether one is paid is decided
  // there (payment links, cancellations, corrections), not by a payment date
  // on the document, so the hits are all invoices asked about.
  static const std::set<std::string, std::less<>> OFFEN_ALS = {"offen", "summe", "liste", "anzahl"};
  // bezahlt is optional, and comparing it with false holds only for an explicit "unpaid", not when
  // the question leaves it open. A missing or empty type list also rules this path out, as does a
  // grouping.
  const bool offene = a.bezahlt == false && !a.gruppierung && OFFEN_ALS.count(a.absicht) && a.typen &&
                      !a.typen->empty() && std::all_of(a.typen->begin(), a.typen->end(), [](const std::string& t) {
                        return t == "INCOMING_INVOICE" || t == "OUTGOING_INVOICE";
                      });
  // 4
  Anfrage gefragt = a;
  // Only the copy loses the payment filter, so the search finds paid and unpaid invoices alike,
  // while a keeps the filter for the wording and the stored request.
  if (offene) gefragt.bezahlt.reset();
  // The open-items answer names the open invoices as its sources, not every hit.
  auto e = ergebnis(conn, gefragt, !((offene || a.absicht == "offen") && !a.gruppierung));
  // The search works on the copy, so its notes on what was not considered must be carried back
  // before the footer is built from a and before a is stored.
  a.nicht_beruecksichtigt = gefragt.nicht_beruecksichtigt;
  const auto fuss = fusszeile(conn, a, e);
  ans.weg = "fragen";
  // The hits are the sources unless the answer names its own; they are
  // moved in at the end (a hit list of the whole stock is long), after
  // every read of them.
  bool eigene_quellen = false;
  std::vector<std::string> z;
  // 5
  if (e.anzahl == 0) {
    // The early return here also guards the branches below, which take the first or last row and
    // divide by counts.
    if (a.ohne_position && !a.woerter.empty()) return fertig(ohne_position_antwort(a, ohne_position(conn, a, e.woerter), fuss));
    ans.text = nichts(conn, a, e.woerter) + fuss;
    return fertig(ans);
  }
  // 6
  if (a.ohne_position && !a.woerter.empty())
    return fertig(ohne_position_antwort(a, ohne_position(conn, a, e.woerter), fuss));
  // A grouping takes precedence over the intent: a sum per month is answered by this table and not
  // by summe_antwort.
  if (a.gruppierung) {
    // 7 grouped in SQL
    std::string schluessel;
    // The key is the start of the ISO date: 2026-03-15 gives 2026-03 for the month and 2026 for
    // the year. A missing date or party becomes an empty key and is named only when shown.
    if (a.gruppierung == "monat")
      schluessel = "COALESCE(substr(e.document_date, 1, 7), '')";
    else if (a.gruppierung == "jahr")
      schluessel = "COALESCE(substr(e.document_date, 1, 4), '')";
    else
      schluessel = "COALESCE(" + gegenpartei_sql() + ", '')";
    struct Gruppe {
      std::string key;
      std::int64_t n = 0;
      Summen summen;
      // Adds cents across currencies, so it serves only to rank the suppliers; the table shows the
      // sums per currency.
      std::int64_t gesamt = 0;
    };
    std::vector<Gruppe> gruppen;
    auto dazu = [&](const std::string& k, const std::string& waehrung, std::int64_t n,
                    std::optional<std::int64_t> cents) {
      auto it = std::find_if(gruppen.begin(), gruppen.end(), [&](const auto& g) { return g.key == k; });
      if (it == gruppen.end()) it = gruppen.insert(gruppen.end(), Gruppe{k, 0, {}, 0});
      it->n += n;
      if (cents) {
        it->summen[waehrung] += *cents;
        it->gesamt += *cents;
      }
    };
    if (gelesen(e)) {
      // Months, years and parties from the pass over the hits, in the order
      // the grouping in SQL gives (by key, then currency).
      // A month's or year's key is a new string; a party's is looked up as it
      // stands in the hit's values, which outlive the grouping (no copy of
      // each hit's name for a grouping of the whole stock).
      const std::size_t laenge = a.gruppierung == "monat" ? 7 : 4;
      using Anzahl = std::pair<std::int64_t, std::optional<std::int64_t>>;
      std::map<std::pair<std::string, std::string>, Anzahl> je;
      // The keys point into e.werte, so that list must not change until the entries have been
      // copied into gruppen below.
      std::map<std::pair<std::string_view, std::string_view>, Anzahl> je_partei;
      const bool partei = a.gruppierung == "lieferant";
      for (const auto& t : e.werte) {
        // Only one of the two maps is filled, depending on the grouping, so one of the two loops
        // below runs over nothing. A missing party or date falls under the empty key, as COALESCE
        // does in SQL.
        auto& [n, cents] = partei ? je_partei[{t.partei ? std::string_view(*t.partei) : std::string_view(),
                                               std::string_view(t.waehrung)}]
                                  : je[{t.datum ? util::truncate_cp(*t.datum, laenge) : std::string(), t.waehrung}];
        ++n;
        if (t.gezaehlt && t.brutto) cents = cents.value_or(0) + *t.brutto;
      }
      for (const auto& [k, v] : je) dazu(k.first, k.second, v.first, v.second);
      for (const auto& [k, v] : je_partei) dazu(std::string(k.first), std::string(k.second), v.first, v.second);
    } else {
      for (const auto& r : conn.query("SELECT " + schluessel + ", " + WAEHRUNG + ", COUNT(*), SUM(" +
                                          gezaehlt("e.gross_amount_cents") + ")" + FROM + e.wo + " GROUP BY 1, 2",
                                      e.params))
        dazu(r[0].as_text(), r[1].as_text(), r[2].as_int(),
             r[3].is_null() ? std::nullopt : std::optional<std::int64_t>(r[3].as_int()));
    }
    // Suppliers are ranked by total, the highest first. Months and years run from the newest back,
    // and the empty key of undated documents sorts last because it is below any other text.
    if (a.gruppierung == "lieferant")
      std::stable_sort(gruppen.begin(), gruppen.end(), [](const auto& x, const auto& y) { return x.gesamt > y.gesamt; });
    else
      std::stable_sort(gruppen.begin(), gruppen.end(), [](const auto& x, const auto& y) { return x.key > y.key; });
    const auto gruppe = a.gruppierung == "monat"  ? i18n::gettext("je Monat")
                        : a.gruppierung == "jahr" ? i18n::gettext("je Jahr")
                                                  : i18n::gettext("je Lieferant");
    z.push_back(fmt(i18n::gettext("%(kopf)s, zusammen %(summe)s, %(gruppe)s:"),
                    Json{{"kopf", belege_zu(a, e.anzahl)}, {"summe", geld(gross(e))}, {"gruppe", gruppe}}));
    std::vector<std::vector<std::string>> t;
    // At most 40 groups are shown; the heading's count and sum cover all hits.
    for (std::size_t i = 0; i < gruppen.size() && i < 40; ++i) {
      const auto& g = gruppen[i];
      std::string name = g.key;
      if (a.gruppierung == "lieferant") {
        if (name.empty()) name = i18n::gettext("unbekannt");
      } else if (name.empty()) {
        name = i18n::gettext("ohne Datum");
      } else if (a.gruppierung == "monat") {
        // A day is added to make a full date: 2026-03 becomes 2026-03-01 and is shown under the
        // name of that month. A key that does not parse is shown as it stands.
        if (auto d = models::parse_iso_date(name + "-01")) name = zeitangaben::monat(static_cast<int>(d->year()), static_cast<int>(static_cast<unsigned>(d->month()))).name;
      }
      t.push_back({name, std::to_string(g.n), geld(g.summen)});
    }
    const auto kopf = a.gruppierung == "monat"  ? i18n::gettext("Monat")
                      : a.gruppierung == "jahr" ? i18n::gettext("Jahr")
                                                : i18n::gettext("Lieferant");
    z.push_back(tabelle({kopf, i18n::gettext("Belege"), i18n::gettext("Summe")}, t));
  } else if (a.absicht == "wann") {
    z = wann(a, e);
  } else if (a.absicht == "wo") {
    z = wo(conn, a, e);
  } else if (a.absicht == "ust") {
    z = ust(conn, a, e, settings);
  } else if (a.absicht == "summe" && !offene) {
    z = summe_antwort(conn, a, e, settings, tag);
  } else if (a.absicht == "anzahl" && !offene) {
    z = anzahl(a, e);
  } else if (a.absicht == "letzte" || a.absicht == "erste") {
    const bool letzte = a.absicht == "letzte";
    std::optional<db::Zeile> r;
    if (letzte) {
      // Takes the first fetched row as the newest, so this depends on the search returning rows
      // with the latest date first.
      r = e.rows.front();
    } else {
      // Over all hits, not only the rows fetched for showing.
      r = erster_treffer(conn, e);
      // If no first hit comes back, the last of the fetched rows stands in for it.
      if (!r) r = e.rows.back();
    }
    z.push_back(fmt(letzte ? i18n::gettext("Zuletzt zu %(gesucht)s: %(zeile)s.") : i18n::gettext("Zum ersten Mal zu %(gesucht)s: %(zeile)s."),
                    Json{{"gesucht", zu_thema(a)}, {"zeile", zeile(*r)}}));
    if (e.anzahl > 1)
      z.push_back(fmt(i18n::gettext("Insgesamt %(belege)s, zusammen %(summe)s."), Json{{"belege", belege(e.anzahl)}, {"summe", geld(gross(e))}}));
    // The answer speaks of one document, so that one is its only source, even though the sentence
    // above may give the total of all hits.
    ans.source_documents = {{(*r)["id"].as_int(), (*r)["file_name"].as_text()}};
    eigene_quellen = true;
  } else if (a.absicht == "groesste" || a.absicht == "kleinste") {
    const bool gross_ = a.absicht == "groesste";
    const auto rows = nach_betrag(conn, e, gross_, a.obersten);
    if (rows.empty()) {
      z.push_back(fmt(i18n::gettext("%(kopf)s, aber ohne erkannten Betrag."), Json{{"kopf", belege_zu(a, e.anzahl)}}));
    } else {
      if (a.obersten > 1) {
        // The number named is that of the rows found, not the one asked for: asking for five with
        // only three amounts present says three.
        z.push_back(fmt(gross_ ? i18n::gettext("Die %(n)s größten Beträge zu %(gesucht)s:")
                               : i18n::gettext("Die %(n)s kleinsten Beträge zu %(gesucht)s:"),
                        Json{{"n", rows.size()}, {"gesucht", zu_thema(a)}}));
        z.push_back(belegtabelle(rows));
      } else {
        z.push_back(fmt(gross_ ? i18n::gettext("Der größte Betrag zu %(gesucht)s: %(zeile)s.")
                               : i18n::gettext("Der kleinste Betrag zu %(gesucht)s: %(zeile)s."),
                        Json{{"gesucht", zu_thema(a)}, {"zeile", zeile(rows[0])}}));
      }
      // Counts only hits with an amount, since the others could not take part in the comparison.
      const auto n = mit_betrag(e);
      z.push_back(fmt(i18n::ngettext("Unter %(n)s Beleg, zusammen %(summe)s.",
                                     "Unter %(n)s Belegen, zusammen %(summe)s.", n),
                      Json{{"n", n}, {"summe", geld(gross(e))}}));
      eigene_quellen = true;
      for (const auto& r : rows) ans.source_documents.emplace_back(r["id"].as_int(), r["file_name"].as_text());
    }
  } else if (a.absicht == "durchschnitt") {
    z.push_back(fmt(i18n::gettext("%(gesucht)s: %(belege)s mit Betrag, zusammen %(summe)s."),
                    Json{{"gesucht", gesucht(a)}, {"belege", belege(mit_betrag(e))}, {"summe", geld(gross(e))}}));
    for (const auto& [w, c] : gross(e)) {
      // Each currency is divided by its own number of documents. A currency without a count is
      // skipped, which also keeps zero away from the division.
      const auto n = e.mit_betrag.count(w) ? e.mit_betrag.at(w) : 0;
      if (n == 0) continue;
      const auto schnitt = geteilt(c, n);
      z.push_back(fmt(i18n::gettext("- Je Beleg im Schnitt %(betrag)s"), Json{{"betrag", betragstext::fmt_cents(schnitt, w)}}));
    }
    std::int64_t monate = 0;
    if (gelesen(e)) {
      // Counts the different months that have a dated hit with an amount, not the calendar span:
      // two documents in January and one in April make 2 months, not 4.
      std::set<std::string> je;
      for (const auto& t : e.werte)
        if (t.datum && t.brutto) je.insert(util::truncate_cp(*t.datum, 7));
      monate = static_cast<std::int64_t>(je.size());
    } else {
      monate = conn.scalar("SELECT COUNT(DISTINCT substr(e.document_date, 1, 7))" + std::string(FROM) + e.wo +
                               " AND e.document_date IS NOT NULL AND e.gross_amount_cents IS NOT NULL",
                           e.params)
                   .as_int();
    }
    // With a single month the monthly average would only repeat the total, so it is left out.
    if (monate > 1)
      for (const auto& [w, c] : gross(e)) {
        const auto schnitt = geteilt(c, monate);
        z.push_back(fmt(i18n::gettext("- Je Monat im Schnitt %(betrag)s (%(n)s Monate)"),
                        Json{{"betrag", betragstext::fmt_cents(schnitt, w)}, {"n", monate}}));
      }
  } else if (a.absicht == "offen" || offene) {
    // Gets all the invoices found, paid ones included, and returns those still open; an empty
    // result therefore means that everything found is paid.
    const auto op = offene_posten(conn, settings, e, tag);
    eigene_quellen = true;
    if (op.anzahl == 0) {
      z.push_back(fmt(i18n::gettext("Nichts offen zu %(gesucht)s: alle %(belege)s sind bezahlt."),
                      Json{{"gesucht", zu_thema(a)}, {"belege", belege(e.anzahl)}}));
    } else {
      std::int64_t ueber = 0;
      Summen ueber_summe;
      for (const auto& x : op.eintraege) {
        auto f = models::parse_iso_date(x.faellig);
        // Overdue needs a known open amount and a readable due date before today; an invoice due
        // today does not count yet.
        if (x.offen && f && std::chrono::sys_days{*f} < std::chrono::sys_days{tag}) {
          ++ueber;
          // Adds what is still open, not the invoice amount, so partly paid invoices enter with
          // their rest.
          ueber_summe[x.waehrung] += *x.offen;
        }
      }
      if (ueber > 0)
        z.push_back(fmt(i18n::gettext("Offen: %(summe)s %(belegen)s, davon überfällig %(ueberfaellig)s:"),
                        Json{{"summe", geld(op.summen)}, {"belegen", in_belegen(op.anzahl)},
                             {"ueberfaellig", in_belegen(ueber)}}));
      else
        z.push_back(fmt(i18n::gettext("Offen: %(summe)s %(belegen)s:"),
                        Json{{"summe", geld(op.summen)}, {"belegen", in_belegen(op.anzahl)}}));
      // The smaller of 12 and the number of entries keeps the range inside a shorter list.
      z.push_back(offen_tabelle({op.eintraege.begin(), op.eintraege.begin() + static_cast<long>(std::min<std::size_t>(12, op.eintraege.size()))})[0]);
      if (op.eintraege.size() > 12) z.push_back(weitere_text(static_cast<std::int64_t>(op.eintraege.size() - 12)));
      // All open invoices become sources, including those beyond the 12 shown.
      for (const auto& x : op.eintraege) ans.source_documents.emplace_back(x.id, x.datei);
    }
  } else {
    // Catches the plain list and any intent without a branch of its own above.
    z.push_back(fmt(i18n::gettext("%(kopf)s, zusammen %(summe)s:"), Json{{"kopf", belege_zu(a, e.anzahl)}, {"summe", geld(gross(e))}}));
    z.push_back(belegtabelle(erste_n(e.rows, 12)));
    if (e.anzahl > 12) z.push_back(weitere_text(e.anzahl - 12));
  }
  // The line break goes before each part except the first, so the footer follows the last part
  // directly.
  for (std::size_t i = 0; i < z.size(); ++i) ans.text += (i ? "\n" : "") + z[i];
  ans.text += fuss;
  ans.vorschlaege = vorschlaege(a, e.rows, tag);
  if (!eigene_quellen) ans.source_documents = std::move(e.quellen);
  return fertig(std::move(ans));
}

}  // namespace fendrel::fragen
