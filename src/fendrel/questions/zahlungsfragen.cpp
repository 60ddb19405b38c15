/*
 * Answers questions about payments on invoices and lists what is still open on them. A request is
 * first turned into a set of hit invoices; their booking shares are then loaded together and
 * either summed with their dates or, for questions about part payments, judged invoice by invoice.
 * The open items are worked out from the same hits, so the payment answer can add what remains
 * unpaid. Amounts stay in integer cents, grouped by currency and never converted. Bookings hold
 * pointers into the list of invoice rows, so that list has to stay unchanged until the answer is
 * built.
 */
#include "fendrel/questions/zahlungsfragen.hpp"

#include <algorithm>
#include <map>

#include "fendrel/core/datumstext.hpp"
#include "fendrel/core/i18n.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/questions/hinweise.hpp"
#include "fendrel/values/betragstext.hpp"

namespace fendrel::fragen {

using db::Wert;
using util::Json;

namespace {

// Falls back to default settings when the caller passes none. The fallback is static because a
// reference to it is returned and must outlive the call.
const config::Settings& einstellungen(const config::Settings* s) {
  static const config::Settings vorgabe{};
  return s ? *s : vorgabe;
}

// An empty currency counts as EUR, so such rows land in the same sum as those that name EUR.
std::string waehrung_von(const db::Zeile& r) {
  const auto w = r["currency"].as_text();
  return w.empty() ? "EUR" : w;
}

bool sprache_liest_fragen() {
  const auto& s = i18n::aktuell();
  return s == "de" || s == "en" || s == "pl";
}

}  // namespace

// Narrows the hits to incoming and outgoing invoices. The aliases d and e must stay as they are,
// because the condition in `wo` is written against them, and its parameters are the only ones
// bound here. The column aliases are the names by which the rows are read later.
std::vector<db::Zeile> rechnungen_der_treffer(db::Connection& conn, const Ergebnis& e) {
  std::vector<Wert> p = e.params;
  return conn.query(
      "SELECT d.id AS id, d.file_name AS file_name, d.status AS status, e.document_type AS document_type, "
      "e.document_date AS document_date, e.invoice_number AS invoice_number, e.supplier AS supplier, "
      "e.customer AS customer, e.description AS description, e.net_amount_cents AS net_amount_cents, "
      "e.vat_amount_cents AS vat_amount_cents, e.gross_amount_cents AS gross_amount_cents, e.currency AS currency, "
      "e.payment_due_date AS payment_due_date, e.payment_date AS payment_date, e.zahlungsart AS zahlungsart "
      "FROM dok_aktiv d JOIN extractions e ON e.document_id = d.id WHERE " + e.wo +
          " AND e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') "
          "ORDER BY e.document_date IS NULL, e.document_date DESC, d.id DESC",
      p);
}

// Collects the open items among the hits in two passes: invoices without a gross amount come from
// a query here, those with one from the finance code. Both go into one list that is sorted at the
// end, so the order in which the passes deliver does not matter. `heute` is handed on to the
// finance code.
OffenePosten offene_posten(db::Connection& conn, const config::Settings* settings, const Ergebnis& e,
                           std::optional<Datum> heute) {
  OffenePosten out;
  const auto& s = einstellungen(settings);
  // The open items the finance page shows, restricted to the hit invoices:
  // cancelled invoices and cancellation documents are none, a correction
  // lowers its invoice's claim, a booking the bank statement assigned pays.
  zahlungen::Auswahl auswahl;
  auswahl.heute = heute;
  auswahl.zinsen = false;
  // The hits by id spare evaluating the hit condition (its joins and text
  // comparisons) over every invoice a second time. An answer with sources
  // knows each hit's type and amount: the invoices among them, and none at
  // all spares the read.
  const bool werte_bekannt = !e.werte.empty() && e.werte.size() == e.quellen.size();
  // `werte` and `quellen` are read by the same index below, so equal length is required. Both are
  // empty when the search ran without sources, and then one of the other two branches applies.
  if (werte_bekannt) {
    std::vector<std::int64_t> rechnungen;
    for (std::size_t i = 0; i < e.werte.size(); ++i) {
      const auto& t = e.werte[i].typ;
      // Hits without a gross amount are left out here, since the query for `ohne_betrag` picks
      // them up.
      if (e.werte[i].brutto && (t == "INCOMING_INVOICE" || t == "OUTGOING_INVOICE"))
        rechnungen.push_back(e.quellen[i].first);
    }
    // No invoice with an amount and no hit without one means that neither pass below could add an
    // entry.
    if (rechnungen.empty() && e.ohne_betrag == 0) return out;
    auswahl.nur_ids = std::move(rechnungen);
  } else if (e.ids.size() == static_cast<std::size_t>(e.anzahl)) {
    // The ids may be out of order beyond the first ANZEIGE, which does no harm: only membership
    // counts here, and the result is sorted afterwards.
    auswahl.nur_ids = e.ids;
  } else {
    // Last resort when the id list does not cover every hit: the condition itself goes along with
    // its parameters.
    auswahl.nur = zahlungen::Auswahl::Bedingung{e.wo, e.params};
  }
  // Each row shown comes with its sort key: the printed due date (undated
  // last), then the hit order (newest first, undated last, the higher id
  // first).
  struct Gezeigt {
    OffenEintrag x;
    // Kept apart from the entry's own date text, because the sort distinguishes a missing date
    // from a present one.
    std::optional<std::string> datum;
  };
  std::vector<Gezeigt> gezeigt;
  // The invoices without amount and payment date are shown as well: they
  // cannot be judged and are not assumed paid. The pass counted the hits
  // without amount, so they are looked for only when there are some.
  if (e.ohne_betrag > 0)
    for (const auto& z : conn.query("SELECT d.id, d.file_name, e.document_date, e.payment_due_date, e.document_type, "
                                    "e.supplier, e.customer, e.currency FROM dok_aktiv d JOIN extractions e ON "
                                    "e.document_id = d.id WHERE " + e.wo +
                                        " AND e.document_type IN ('INCOMING_INVOICE', 'OUTGOING_INVOICE') AND "
                                        "e.gross_amount_cents IS NULL AND COALESCE(e.payment_date, '') = ''",
                                    e.params)) {
      // `offen` and `gezahlt` are not set for these entries; the table recognises the unknown
      // amount by the unset `offen`.
      OffenEintrag x;
      x.id = z[0].as_int();
      x.datei = z[1].as_text();
      x.datum = z[2].as_text();
      x.faellig = z[3].as_text();
      x.partei = partei_von(z[4].as_text(), z[5].as_text(), z[6].as_text());
      const auto w = z[7].as_text();
      x.waehrung = w.empty() ? "EUR" : w;
      // Counted in `anzahl` but added to no sum, so the count can be higher than the number of
      // items behind `summen`.
      ++out.anzahl;
      gezeigt.push_back({std::move(x), z[2].opt_text()});
    }
  // The open ones with the fields finance read beside each item.
  zahlungen::offene_belege(conn, s, auswahl, [&](const zahlungen::Posten& p, zahlungen::Belegangaben& b) {
    if (zahlungen::beglichen(p)) return;
    const auto offen = p.offen().to_cents();
    OffenEintrag x;
    x.id = p.document_id;
    x.datei = std::move(b.datei);
    // The date is copied here because `b.datum` is still needed as the sort key and is moved only
    // at the end.
    if (b.datum) x.datum = *b.datum;
    x.faellig = std::move(b.faellig);
    x.partei = partei_von(b.typ, b.lieferant, b.kunde);
    x.offen = offen;
    x.gezahlt = p.gezahlt.to_cents();
    x.waehrung = p.waehrung.empty() ? "EUR" : p.waehrung;
    x.brutto = p.forderung().to_cents();
    out.summen[x.waehrung] += offen;
    ++out.anzahl;
    // An item of 10000 cents with 4000 paid adds 6000 to the sum and counts as partly paid; one
    // with nothing paid raises only `anzahl`.
    if (*x.gezahlt > 0) ++out.teilweise;
    gezeigt.push_back({std::move(x), std::move(b.datum)});
  });
  // Due dates are compared as text, which follows the calendar for ISO dates: 2024-03-01 comes
  // before 2024-04-01, and an empty one after both. With equal due dates the newer document goes
  // first.
  std::sort(gezeigt.begin(), gezeigt.end(), [](const Gezeigt& a, const Gezeigt& b) {
    if (a.x.faellig.empty() != b.x.faellig.empty()) return b.x.faellig.empty();
    if (a.x.faellig != b.x.faellig) return a.x.faellig < b.x.faellig;
    if (a.datum.has_value() != b.datum.has_value()) return a.datum.has_value();
    if (a.datum && *a.datum != *b.datum) return *a.datum > *b.datum;
    return a.x.id > b.x.id;
  });
  out.eintraege.reserve(gezeigt.size());
  for (auto& g : gezeigt) out.eintraege.push_back(std::move(g.x));
  return out;
}

// Returns a single finished table as the only element of the list. An entry's state is read from
// its optional fields: no `offen` means the amount is unknown, a positive `gezahlt` adds the
// bracket with the gross amount and the part already paid.
std::vector<std::string> offen_tabelle(const std::vector<OffenEintrag>& eintraege) {
  std::vector<std::vector<std::string>> z;
  for (const auto& x : eintraege) {
    std::string offen;
    if (!x.offen) {
      offen = i18n::gettext("offen, Betrag unbekannt");
    } else {
      offen = betragstext::fmt_cents(*x.offen, x.waehrung);
      if (x.gezahlt && *x.gezahlt > 0)
        offen += " " + i18n::formatieren(i18n::gettext("(von %(brutto)s, %(gezahlt)s bezahlt)"),
                                         Json{{"brutto", betragstext::fmt_cents(x.brutto, x.waehrung)},
                                              {"gezahlt", betragstext::fmt_cents(*x.gezahlt, x.waehrung)}});
    }
    std::string faellig;
    // A missing or unreadable due date leaves the cell empty, whereas the document date goes
    // through `datum_oder`, which puts words in place of a missing one.
    if (auto d = models::parse_iso_date(x.faellig)) faellig = datumstext::punktdatum(*d);
    z.push_back({datum_oder(Wert(x.datum)), x.partei, offen, faellig, x.datei + " (#" + std::to_string(x.id) + ")"});
  }
  return {tabelle({i18n::gettext("Datum"), i18n::gettext("Lieferant oder Kunde"), i18n::gettext("Offen"),
                   i18n::gettext("Fällig"), i18n::gettext("Beleg")},
                  z)};
}

namespace {

// One booking share assigned to an invoice. `cents` is negative for a chargeback; `zeile` is
// borrowed from the invoice list and not owned.
struct Buchung {
  std::string datum;
  std::int64_t rechnung = 0;
  std::int64_t cents = 0;
  std::string waehrung;
  const db::Zeile* zeile = nullptr;
};

// Lists the invoices that are partly paid or have a chargeback. It works on the payments already
// loaded by the caller and takes the finished footer from it, so both kinds of answer end alike.
models::QaAnswer teilweise_antwort(const zahlungen::Postenvorrat& vorrat, const config::Settings& s,
                                   const std::vector<db::Zeile>& rechnungen, const std::string& fuss,
                                   std::optional<Datum> heute) {
  models::QaAnswer ans;
  std::vector<std::vector<std::string>> z;
  for (const auto& r : rechnungen) {
    const auto id = r["id"].as_int();
    const auto anteile = vorrat.anteile(id);
    // A single negative share is enough, even if later payments have settled the invoice again.
    const bool rueck = std::any_of(anteile.begin(), anteile.end(), [](const auto& x) { return x.betrag.is_negative(); });
    const auto p = vorrat.posten(s, id, heute);
    // A chargeback keeps the row even when there is no item for the invoice; the three amount
    // cells then stay empty, and the currency comes from the row instead.
    if (!(rueck || (p && p->zustand() == "teil"))) continue;
    const auto w = p ? p->waehrung : waehrung_von(r);
    z.push_back({datum_oder(r["document_date"]), partei_von(r),
                 p ? betragstext::fmt_cents(p->forderung().to_cents(), w) : "",
                 p ? betragstext::fmt_cents(p->gezahlt.to_cents(), w) : "",
                 p ? betragstext::fmt_cents(p->offen().to_cents(), w) : "",
                 rueck ? i18n::gettext("Rückbuchung") : "", verweis(r)});
    ans.source_documents.emplace_back(id, r["file_name"].as_text());
  }
  if (z.empty()) {
    ans.text = i18n::gettext("Keine Rechnung ist derzeit teilweise bezahlt.") + fuss;
  } else {
    ans.text = i18n::formatieren(i18n::ngettext("%(n)s Rechnung mit Teilzahlung oder Rückbuchung:",
                                                "%(n)s Rechnungen mit Teilzahlung oder Rückbuchung:", z.size()),
                                 Json{{"n", z.size()}}) +
               "\n" +
               tabelle({i18n::gettext("Datum"), i18n::gettext("Kunde oder Lieferant"), i18n::gettext("Betrag"),
                        i18n::gettext("gezahlt"), i18n::gettext("offen"), "", i18n::gettext("Beleg")},
                       z) +
               fuss;
  }
  ans.weg = "zahlungen";
  return ans;
}

}  // namespace

// Builds the payment answer. The search runs on a copy of the request, because the invoices to
// look for differ from the wording of the question: the footer, the head and the period filter
// still use the original `a`.
models::QaAnswer zahlungsantwort(db::Connection& conn, const Anfrage& a, const config::Settings* settings,
                                 std::optional<Datum> heute) {
  const auto& s = einstellungen(settings);
  // 1 the invoices asked about
  Anfrage r = Anfrage::aus_dict(a.als_dict());
  r.thema.reset();
  // With `bezug` "zahlung" the period means the booking date, so it must not restrict the
  // invoices. An invoice of December 2023 paid in January 2024 would otherwise be missing from the
  // payments of January 2024.
  if (a.bezug == "zahlung") r.zeitraum.reset();
  // 2
  auto e = ergebnis(conn, r);
  models::QaAnswer ans;
  // The "nothing found" answer needs something that was searched for. Without party, words or
  // phrases an empty result runs on and yields a sum of zero.
  if (e.anzahl == 0 && (a.partei || !a.woerter.empty() || !a.phrasen.empty())) {
    ans.text = nichts(conn, r, e.woerter) + "\n" + a.deutung();
    ans.weg = "fragen";
    return ans;
  }
  // 3 the bookings
  const auto rechnungen = rechnungen_der_treffer(conn, e);
  // The payments of all these invoices read together, not one read each.
  std::vector<std::int64_t> ids;
  for (const auto& z : rechnungen) ids.push_back(z["id"].as_int());
  const zahlungen::Postenvorrat vorrat(conn, ids);
  std::vector<Buchung> buchungen;
  std::vector<const db::Zeile*> ohne_buchung;
  for (const auto& z : rechnungen) {
    const auto anteile = vorrat.anteile(z["id"].as_int());
    // Tested on all shares before the period filter, so an invoice whose bookings merely lie
    // outside the period is not reported as having none.
    if (anteile.empty() && !z["payment_date"].as_text().empty()) ohne_buchung.push_back(&z);
    for (const auto& an : anteile) {
      if (a.bezug == "zahlung" && a.zeitraum) {
        // Only the first ten characters are parsed, which cuts off anything after the ISO day.
        // With a period set, a booking without a readable date is dropped; without one it still
        // counts.
        const auto d = models::parse_iso_date(an.datum.substr(0, 10));
        if (!d) continue;
        if (a.zeitraum->von && std::chrono::sys_days{*d} < std::chrono::sys_days{*a.zeitraum->von}) continue;
        // Both bounds are inclusive and either may be absent: for a period ending on 2024-01-31 a
        // booking of that day stays in, one of 2024-02-01 drops out.
        if (a.zeitraum->bis && std::chrono::sys_days{*d} > std::chrono::sys_days{*a.zeitraum->bis}) continue;
      }
      buchungen.push_back({an.datum, z["id"].as_int(), an.betrag.to_cents(), waehrung_von(z), &z});
    }
  }
  // 5 the footer
  const auto fuss = nicht_beruecksichtigt_satz(a) + "\n" + a.deutung();
  // 4, 6 partly paid
  if (a.teilweise) return teilweise_antwort(vorrat, s, rechnungen, fuss, heute);
  // 7
  std::stable_sort(buchungen.begin(), buchungen.end(), [](const auto& x, const auto& y) {
    // Oldest first, then by invoice id; the stable sort keeps several shares of one invoice on the
    // same day in the order they were loaded.
    return x.datum != y.datum ? x.datum < y.datum : x.rechnung < y.rechnung;
  });
  Summen summen, rueck;
  std::int64_t n_rueck = 0;
  for (const auto& b : buchungen) {
    // Chargebacks are part of the sum with their negative sign and are collected a second time as
    // positive amounts for their own sentence. Bookings of 10000 and -2500 cents give a total of
    // 7500 and a chargeback of 2500.
    summen[b.waehrung] += b.cents;
    if (b.cents < 0) {
      rueck[b.waehrung] += -b.cents;
      ++n_rueck;
    }
  }
  // 8 the head
  const auto wer = partei_name(a);
  std::string kopf;
  if (a.zahlungsrichtung == "eingang")
    kopf = wer.empty() ? i18n::gettext("Zahlungseingänge")
                       : i18n::gettext("Zahlungseingänge") + " " +
                             i18n::formatieren(i18n::gettext("von %(wer)s"), Json{{"wer", wer}});
  else
    kopf = wer.empty() ? i18n::gettext("Zahlungsausgänge")
                       : i18n::gettext("Zahlungsausgänge") + " " +
                             i18n::formatieren(i18n::gettext("an %(wer)s"), Json{{"wer", wer}});
  // 9
  std::vector<std::string> zeilen;
  // The zero amount is written out for an empty sum, because `geld` would say "ohne Betrag" there.
  zeilen.push_back(i18n::formatieren(
      i18n::ngettext("%(kopf)s%(zeit)s: %(summe)s aus %(n)s Buchung.", "%(kopf)s%(zeit)s: %(summe)s aus %(n)s Buchungen.",
                     buchungen.size()),
      Json{{"kopf", kopf}, {"zeit", zeit_text(a)},
           {"summe", summen.empty() ? betragstext::fmt_cents(0, "EUR") : geld(summen)}, {"n", buchungen.size()}}));
  // 10
  if (n_rueck > 0)
    zeilen.push_back(i18n::formatieren(i18n::ngettext("Darin %(n)s Rückbuchung über %(betrag)s, abgezogen.",
                                                      "Darin %(n)s Rückbuchungen über zusammen %(betrag)s, abgezogen.",
                                                      n_rueck),
                                       Json{{"n", n_rueck}, {"betrag", geld(rueck)}}));
  // 11
  if (!buchungen.empty()) {
    std::vector<std::vector<std::string>> z;
    // At most the 15 oldest bookings are shown, while the sum above covers all of them. With 18
    // bookings the table has 15 rows and the line after it speaks of 3 more.
    for (std::size_t i = 0; i < buchungen.size() && i < 15; ++i) {
      const auto& b = buchungen[i];
      std::string rechnung = b.zeile->operator[]("invoice_number").as_text();
      // The cell holds the number, the date or both; the blank goes in only when there is a number
      // before the date.
      if (auto d = models::parse_iso_date(b.zeile->operator[]("document_date").as_text()))
        rechnung += (rechnung.empty() ? "" : " ") + datumstext::punktdatum(*d);
      z.push_back({datum_oder(Wert(b.datum.substr(0, 10))), betragstext::fmt_cents(b.cents, b.waehrung), rechnung,
                   verweis(*b.zeile)});
    }
    zeilen.push_back(tabelle({i18n::gettext("Zahlungsdatum"), i18n::gettext("Betrag"), i18n::gettext("Rechnung"),
                              i18n::gettext("Beleg")},
                             z));
    if (buchungen.size() > 15) zeilen.push_back(weitere_text(static_cast<std::int64_t>(buchungen.size() - 15)));
  }
  // 12
  if (a.bezug == "beleg" || a.partei) {
    // Uses the hits of the search above, so with `bezug` "zahlung" the open items are not limited
    // to the period asked about.
    const auto op = offene_posten(conn, settings, e, heute);
    if (op.anzahl > 0)
      zeilen.push_back(i18n::formatieren(i18n::gettext("Auf diese Rechnungen noch offen: %(summe)s %(belegen)s."),
                                         Json{{"summe", geld(op.summen)}, {"belegen", in_belegen(op.anzahl)}}));
  }
  // 13
  if (!ohne_buchung.empty()) {
    // Invoices without a gross amount are in the count but add nothing here; if none has one, the
    // sum reads "ohne Betrag".
    Summen brutto;
    for (const auto* z : ohne_buchung)
      if (!(*z)["gross_amount_cents"].is_null() && (*z)["document_type"].as_text() != "BANK_DOCUMENT")
        brutto[waehrung_von(*z)] += (*z)["gross_amount_cents"].as_int();
    zeilen.push_back(i18n::formatieren(
        i18n::ngettext(
            "%(n)s Rechnung ist als bezahlt markiert, ohne zugeordnete Buchung (%(summe)s). Sie ist nicht in der Summe.",
            "%(n)s Rechnungen sind als bezahlt markiert, ohne zugeordnete Buchung (%(summe)s). Sie sind nicht in der Summe.",
            ohne_buchung.size()),
        Json{{"n", ohne_buchung.size()}, {"summe", geld(brutto)}}));
  }
  // 14
  if (buchungen.empty())
    zeilen.push_back(i18n::gettext("Gezählt werden Buchungen aus Kontoauszügen, die einer Rechnung zugeordnet sind. "
                                   "Nicht zugeordnete Buchungen stehen unter Finanzen bei den Zahlungen."));
  for (std::size_t i = 0; i < zeilen.size(); ++i) ans.text += (i ? "\n" : "") + zeilen[i];
  ans.text += fuss;
  // 15
  for (const auto& b : buchungen) {
    // An invoice paid in several instalments is named once as a source, at the place of its first
    // booking. Bookings beyond the 15 shown are included.
    if (std::none_of(ans.source_documents.begin(), ans.source_documents.end(),
                     [&](const auto& q) { return q.first == b.rechnung; }))
      ans.source_documents.emplace_back(b.rechnung, (*b.zeile)["file_name"].as_text());
  }
  if (sprache_liest_fragen()) {
    // The follow-up question depends on the period: in 2025 a question without a period or for
    // "2025" is offered the previous year, one for "2024" the current year.
    const auto jahr = std::to_string(static_cast<int>((heute ? *heute : zahlungen::heute()).year()));
    ans.vorschlaege = {i18n::gettext("Was ist noch offen?"), !a.zeitraum || a.zeitraum->name == jahr
                                                                 ? i18n::gettext("und voriges Jahr?")
                                                                 : i18n::gettext("und dieses Jahr?")};
  }
  ans.weg = "zahlungen";
  return ans;
}

}  // namespace fendrel::fragen
