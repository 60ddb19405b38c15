/*
 * Adds up what was earned and spent in one year by the day the money moved, and turns the result
 * into sentences for the reader. One collecting pass reads document payments first, then bank
 * money no counting document explains, payments to and from the tax office, the cash box,
 * depreciation and private outlays. Each amount goes into a line and at the same time into a list
 * of single items, so the sums, the month figures and the items behind a line share one source.
 * The lines are sorted at the end, when no reference into their blocks is in use any more. The
 * sentences are chosen by looking for fixed line keys, so a key renamed in the collecting pass
 * must be renamed there too.
 */
#include "fendrel/reports/euer.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/profil.hpp"
#include "fendrel/finance/euer_zeilen.hpp"
#include "fendrel/finance/anlagen.hpp"
#include "fendrel/finance/euerposten.hpp"
#include "fendrel/finance/kasse.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/finance/zahlungsposten.hpp"
#include "fendrel/reports/markdown.hpp"
#include "fendrel/reports/queries.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::euer {

namespace {

using zahlungsposten::Schalter;

// Sums either the VAT contained in the lines or their full amounts; an empty block gives 0.
std::int64_t summe(const std::vector<Posten>& v, bool ust) {
  std::int64_t s = 0;
  for (const auto& p : v) s += ust ? p.ust_cents : p.cents;
  return s;
}

// A type missing from the catalogue is shown by its raw key, so its line still has a name.
std::string typname(const std::vector<reports::Typ>& typen, const std::string& kennung) {
  for (const auto& t : typen)
    if (t.kennung == kennung) return i18n::gettext(t.name);
  return kennung;
}

// A type missing from the catalogue counts as an expense, so its payments stay in the sums instead
// of dropping out.
std::string richtung(const std::vector<reports::Typ>& typen, const std::string& kennung) {
  for (const auto& t : typen)
    if (t.kennung == kennung) return t.richtung;
  return "AUSGABE";
}

// The amount is kept without sign, and the direction says which way the money went. The month has
// the form "2024-03", the first seven characters of a booking date.
struct Bankrest {
  std::string grund, richtung;
  std::int64_t buchung_id = 0;
  std::optional<std::int64_t> document_id;
  std::int64_t cents = 0;
  std::string monat;
};

// Bank money that no counting document explains, one row per booking rest or
// share, with its reason ('kontogebuehr', 'posten:<item>', 'kein_beleg',
// 'privat', 'verwaist') and direction, the absolute amount, ordered by reason,
// direction and booking.
//
// The facts beside the bookings (document states, company accounts, share
// and reimbursement sums, outlays) are read once, each table in one pass,
// and the bookings and shares of the period in one read each; what counts is
// decided here, not by a lookup per booking and condition.
std::vector<Bankrest> ohne_zaehlenden_beleg(db::Connection& conn, const Schalter& s, const std::string& von,
                                            const std::string& bis, const std::string& konto_bedingung) {
  // The table of classifications may be absent. The query below then selects NULL in its place, so
  // the column numbers stay the same either way.
  const bool einordnung = conn.table_exists("buchung_einordnung");
  // Reads the first column into a set and skips NULL, since an outlay row may lack its document or
  // its booking.
  auto ids = [&](const std::string& sql) {
    std::unordered_set<std::int64_t> out;
    auto q = conn.prepare(sql);
    while (q.step())
      if (!q.is_null(0)) out.insert(q.get_int(0));
    return out;
  };
  // Expects one row per key, which the GROUP BY of its queries provides; emplace would keep the
  // first of two rows with the same key.
  auto summen = [&](const std::string& sql) {
    std::unordered_map<std::int64_t, std::int64_t> out;
    auto q = conn.prepare(sql);
    while (q.step()) out.emplace(q.get_int(0), q.get_int(1));
    return out;
  };
  // the documents that count and the private ones
  const auto betrieblich = ids("SELECT id FROM dok_aktiv WHERE status = 'PROCESSED' AND duplicate_of IS NULL AND "
                               "nutzung = 'betrieblich'");
  // Same conditions as the set above except for the use. A document found in neither set, such as
  // a duplicate or one not yet processed, ends up as 'verwaist' below.
  const auto privat = ids("SELECT id FROM dok_aktiv WHERE status = 'PROCESSED' AND duplicate_of IS NULL AND "
                          "nutzung = 'privat'");
  const auto firmenkonten = ids("SELECT id FROM konten WHERE art = 'FIRMA'");
  // Shares are summed without sign, so the rest calculation below has to give the sum the sign
  // opposite to the booking's.
  const auto anteile = summen("SELECT buchung_id, SUM(ABS(betrag_cents)) FROM zahlungsanteile GROUP BY buchung_id");
  std::unordered_map<std::int64_t, std::int64_t> erstattet;
  std::unordered_set<std::int64_t> ausgelegt_beleg, ausgelegt_buchung;
  // Without outlays these three containers stay empty, and the tests below skip them by the same
  // switch.
  if (s.auslagen_da) {
    erstattet = summen("SELECT buchung_id, SUM(betrag_cents) FROM erstattungsanteile GROUP BY buchung_id");
    ausgelegt_beleg = ids("SELECT document_id FROM auslagen");
    ausgelegt_buchung = ids("SELECT buchung_id FROM auslagen");
  }
  // A booking without shares or reimbursements has no entry and counts as 0.
  auto wert = [](const std::unordered_map<std::int64_t, std::int64_t>& m, std::int64_t id) {
    const auto it = m.find(id);
    return it == m.end() ? std::int64_t{0} : it->second;
  };
  // Carries the sort position beside the row, because a booking can give a rest of its own and
  // further rows for its shares.
  struct Zeile {
    Bankrest r;
    std::int64_t folge = 0;  // the booking's own rest before its shares
  };
  std::vector<Zeile> zeilen;
  // Decides on the sign of the rest. Zero would read as incoming, but both loops drop a zero rest
  // before they store a row.
  auto richtung = [](std::int64_t rest) { return rest >= 0 ? "eingang" : "ausgang"; };
  {
    // First pass: the bookings themselves, each with what is left of it after shares and
    // reimbursements.
    auto q = conn.prepare("SELECT b.id, b.betrag_cents, b.document_id, substr(b.buchungsdatum, 1, 7), " +
                          std::string(einordnung ? "be.einordnung" : "NULL") + ", b.konto_id FROM buchungen b " +
                          (einordnung ? "LEFT JOIN buchung_einordnung be ON be.buchung_id = b.id " : "") +
                          "WHERE b.buchungsdatum BETWEEN ? AND ? AND (" + konto_bedingung + ")");
    q.bind_all({von, bis});
    while (q.step()) {
      const std::int64_t id = q.get_int(0), betrag = q.get_int(1);
      const auto beleg = q.opt_int(2);
      const auto klasse = q.opt_text(4);
      // A booking without an account is not treated as one of a company account.
      const bool ist_firma = !q.is_null(5) && firmenkonten.count(q.get_int(5)) > 0;
      const bool ist_privat = beleg && privat.count(*beleg) > 0;
      // These classes are left out on bookings without a document. The VAT payments among them are
      // picked up by finanzamt_zahlungen, so listing them here as well would count them twice.
      // With a document attached the class does not matter.
      if (!beleg && klasse && (*klasse == "privatentnahme" || *klasse == "umbuchung" || *klasse == "umsatzsteuer"))
        continue;
      // A counting business document already explains the money. A private document matters only
      // when a company account paid or received it; on another account it is no concern of the
      // business.
      if (beleg && (betrieblich.count(*beleg) || (!ist_firma && ist_privat))) continue;
      // Outlays have lines of their own among the private ones, so neither the booking nor the
      // document of an outlay may appear here again.
      if (s.auslagen_da && (ausgelegt_buchung.count(id) || (beleg && ausgelegt_beleg.count(*beleg)))) continue;
      // Shares pull the amount towards zero from either side: -10000 with shares of 3000 leaves
      // -7000, and 10000 with the same shares leaves 7000. Reimbursements are added as they are,
      // so an outflow of -5000 that reimburses 5000 leaves 0 and is dropped.
      const std::int64_t rest =
          betrag + (s.auslagen_da ? wert(erstattet, id) : 0) + (betrag < 0 ? 1 : -1) * wert(anteile, id);
      if (rest == 0) continue;
      std::string grund;
      // An attached document decides before the classification. It is either private on a company
      // account or neither business nor private by the sets above.
      if (beleg) grund = ist_privat ? "privat" : "verwaist";
      else if (klasse && *klasse == "kontogebuehr") grund = "kontogebuehr";
      // an item's classification, its prefix compared as the database's LIKE does
      else if (klasse && util::casefold(*klasse).rfind("posten:", 0) == 0) grund = *klasse;
      else grund = "kein_beleg";
      // The direction comes from the rest, not from the booking, and the amount is stored without
      // sign.
      zeilen.push_back({{grund, richtung(rest), id, beleg, rest < 0 ? -rest : rest, q.get_text(3)}, 0});
    }
  }
  {
    // Second pass: the shares, which the first pass took off their bookings. Those that go to a
    // document that does not count come back here as rows of their own.
    auto q = conn.prepare(
        "SELECT b.id, za.document_id, b.betrag_cents, za.betrag_cents, substr(b.buchungsdatum, 1, 7), b.konto_id "
        "FROM zahlungsanteile za JOIN buchungen b ON b.id = za.buchung_id WHERE b.buchungsdatum BETWEEN ? AND ? AND (" +
        konto_bedingung + ")");
    q.bind_all({von, bis});
    while (q.step()) {
      const std::int64_t beleg = q.get_int(1);
      const bool ist_firma = !q.is_null(5) && firmenkonten.count(q.get_int(5)) > 0;
      const bool ist_privat = privat.count(beleg) > 0;
      // The document tests are the same as in the first pass, applied to the document of the share
      // instead of that of the booking.
      if (betrieblich.count(beleg) || (!ist_firma && ist_privat) || (s.auslagen_da && ausgelegt_beleg.count(beleg)))
        continue;
      // The share's own sign is ignored and the booking gives the direction: a share of 3000 of a
      // booking of -10000 becomes an outflow of 3000.
      const std::int64_t anteil = q.get_int(3) < 0 ? -q.get_int(3) : q.get_int(3);
      const std::int64_t rest = (q.get_int(2) < 0 ? -1 : 1) * anteil;
      if (rest == 0) continue;
      zeilen.push_back(
          {{ist_privat ? "privat" : "verwaist", richtung(rest), q.get_int(0), beleg, anteil, q.get_text(4)}, 1});
    }
  }
  // ordered by reason, direction, booking and document (none first)
  std::stable_sort(zeilen.begin(), zeilen.end(), [](const Zeile& x, const Zeile& y) {
    if (x.r.grund != y.r.grund) return x.r.grund < y.r.grund;
    if (x.r.richtung != y.r.richtung) return x.r.richtung < y.r.richtung;
    if (x.r.buchung_id != y.r.buchung_id) return x.r.buchung_id < y.r.buchung_id;
    if (x.r.document_id != y.r.document_id) return x.r.document_id < y.r.document_id;
    // For the same booking and document the booking's own rest stands before its shares.
    return x.folge < y.folge;
  });
  std::vector<Bankrest> out;
  out.reserve(zeilen.size());
  for (auto& z : zeilen) out.push_back(std::move(z.r));
  return out;
}

// VAT paid to the tax office (outflows) or refunded by it (inflows), one row
// per booking classified so, in the year the payment counts in: a payment in
// the first ten days of January counts in the year before, since the
// prepayment for December or the fourth quarter falls due on 10 January and
// so belongs to that year (regularly recurring payment around the turn of the
// year). `verschoben` counts the payments moved into this year that way.
std::vector<Bankrest> finanzamt_zahlungen(db::Connection& conn, int jahr, std::int64_t* verschoben,
                                          const std::string& konto_bedingung) {
  std::vector<Bankrest> out;
  // Without classifications no booking can be known as a VAT payment, and the counter stays as the
  // caller set it.
  if (!conn.table_exists("buchung_einordnung")) return out;
  const auto [von, bis] = zahlungsposten::zeitraum(jahr);
  // Both limits are ISO days, so they compare correctly as text. For 2024 they are 2025-01-10 and
  // 2024-01-10.
  const auto grenze_neu = zahlungsposten::zeitraum(jahr + 1).first.substr(0, 8) + "10";
  const auto grenze_alt = von.substr(0, 8) + "10";
  // Reads ten days past the end of the year, so that payments made early in the next January are
  // seen. The loop then decides for each row which year it counts in.
  for (const auto& z : conn.query(std::string("SELECT b.id, b.betrag_cents, ") + euer_zeilen::REST_CENTS +
                                      ", b.buchungsdatum FROM buchungen b JOIN buchung_einordnung be ON "
                                      "be.buchung_id = b.id WHERE be.einordnung = ? AND b.document_id IS NULL AND "
                                      "b.buchungsdatum BETWEEN ? AND ? AND (" + konto_bedingung + ") ORDER BY b.id",
                                  {std::string(euer_zeilen::UMSATZSTEUER), von, grenze_neu})) {
    // Only money paid out can move to the year before; a refund stays in the year in which it
    // arrives.
    const bool ausgang = z[1].as_int() < 0;
    const auto datum = z[3].as_text().substr(0, 10);
    // Example: a payment of 2025-01-08 is found when 2024 is asked for and again for 2025. This
    // makes it count in 2024 and be skipped in 2025.
    const bool ins_vorjahr = ausgang && datum.substr(5, 2) == "01" && datum.substr(8, 2) <= "10";
    // What remains after the end of the year is a refund from the first days of January, and it
    // belongs to the next report.
    if (datum > bis && !ins_vorjahr) continue;
    if (datum <= grenze_alt && ins_vorjahr) continue;  // counts in the year before
    // The caller may pass no counter. It rises before the rest is checked, so it counts the moved
    // payments and not the rows returned.
    if (datum > bis && verschoben) ++*verschoben;
    // A booking with nothing left gives no row; the direction was taken from the full booking
    // above.
    if (z[2].as_int() <= 0) continue;
    // a payment moved into the old year stands in its December
    out.push_back({std::string(euer_zeilen::UMSATZSTEUER), ausgang ? "ausgang" : "eingang", z[0].as_int(),
                   std::nullopt, z[2].as_int(), datum > bis ? bis.substr(0, 7) : datum.substr(0, 7)});
  }
  return out;
}

// The open invoices of the year: the open items of the finance page (dormant
// ones left out) dated in the year, counted and summed alike, so that a
// cancelled invoice, a correction and a partial payment count as they do there.
std::pair<std::int64_t, std::int64_t> offene(db::Connection& conn, const config::Settings& settings,
                                             const std::string& von, const std::string& bis,
                                             const std::set<std::int64_t>& fremd) {
  std::int64_t anzahl = 0, cents = 0;
  // Only the invoices of the business dated in the year are read (the day is
  // the first ten characters of the document date, as the item takes it);
  // the amounts open do not depend on the late-payment interest.
  zahlungen::Auswahl a;
  // Narrows the reading in the database already. The loop below checks the business and the day
  // once more on the finished items.
  a.nur = zahlungen::Auswahl::Bedingung{
      "substr(e.document_date, 1, 10) BETWEEN ? AND ? AND " + geschaeft::nicht_unter_sql("d.id", fremd), {von, bis}};
  a.zinsen = false;
  for (const auto& p : zahlungen::offene_posten(conn, settings, a)) {
    // an overpaid item is listed with the payments, but it owes nothing
    if (!p.datum || fremd.count(p.document_id) || zahlungen::beglichen(p)) continue;
    const auto tag = zahlungen::iso(*p.datum);
    // Dates in ISO form sort as text in the order of the calendar, so plain string comparison is
    // enough.
    if (tag < von || tag > bis) continue;
    ++anzahl;
    // Invoices in other currencies are counted but not summed, since the sum is in euro cents. One
    // open invoice in euros and one in dollars give a count of 2 and the euro amount alone.
    if (p.waehrung == "EUR") cents += p.offen().to_cents();
  }
  return {anzahl, cents};
}

}  // namespace

std::int64_t Bericht::einnahmen_cents() const { return summe(einnahmen, false); }
std::int64_t Bericht::ausgaben_cents() const { return summe(ausgaben, false); }
std::int64_t Bericht::ust_einnahmen_cents() const { return summe(einnahmen, true); }
std::int64_t Bericht::ust_ausgaben_cents() const { return summe(ausgaben, true); }
// Looks at the four blocks alone: asset payments, open invoices and the month list do not make a
// report non-empty.
bool Bericht::leer() const {
  return einnahmen.empty() && ausgaben.empty() && ohne_beleg.empty() && privat_und_auslagen.empty();
}
// Returns the first line with this key, or null. The pointer leads into the report itself, so it
// is valid only while the report lives and its blocks stay unchanged.
const Posten* Bericht::zeile(const std::string& k) const {
  for (const auto* block : {&einnahmen, &ausgaben, &ohne_beleg, &privat_und_auslagen})
    for (const auto& p : *block)
      if (p.schluessel == k) return &p;
  if (anlagen_zahlungen && anlagen_zahlungen->schluessel == k) return &*anlagen_zahlungen;
  return nullptr;
}

namespace {

// Builds the lines of a year; with `einzeln` it also keeps every item each
// line adds up, so that what a line shows and what stands behind it come
// from the same rows.
Bericht sammeln(db::Connection& conn, int jahr, const config::Settings* settings, const geschaeft::Auswahl* wahl,
                std::vector<Einzelposten>* einzeln_aussen, const geschaeft::Fremde* fremde = nullptr) {
  Bericht b;
  std::vector<Einzelposten> alle_posten;
  // The items are collected even when the caller does not ask for them, because the month figures
  // at the end are built from them.
  auto* einzeln = &alle_posten;
  // Takes the documents of other businesses from the caller when they are already worked out,
  // otherwise determines them from the chosen business. Without a choice the set is empty and no
  // document is excluded.
  const auto fremd = fremde ? fremde->belege : wahl ? geschaeft::fremde_belege(conn, *wahl) : std::set<std::int64_t>{};
  // This condition is spliced into several queries, and each of them has to name the bookings
  // table b.
  const std::string konto_bed = wahl ? geschaeft::konto_sql(conn, *wahl, "b.konto_id") : "1 = 1";
  // cash without an account belongs to the default business
  const bool kasse_dazu = !wahl || wahl->leer() || wahl->standard;
  std::tie(b.von, b.bis) = zahlungsposten::zeitraum(jahr);
  const auto s = zahlungsposten::schalter(conn, settings);
  b.auslagen_als_ausgabe = s.auslagen_zaehlen;
  const auto typen = reports::typkatalog(conn);
  // Without bank data the report is still built, from the cash box, depreciation and outlays.
  const bool bank = zahlungsposten::bank_da(conn);

  // Finds the line by its key or appends it; a name given for an existing line is ignored.
  // Appending can move the block in memory, so the returned reference must be used before another
  // line of the same block is requested.
  auto zeile = [](std::vector<Posten>& block, const std::string& schluessel, const std::string& name) -> Posten& {
    for (auto& p : block)
      if (p.schluessel == schluessel) return p;
    block.push_back({schluessel, name});
    return block.back();
  };
  // The one place where a line grows. The sum and the single item are written together, so the
  // items of a line add up to what it shows. With `zaehlen` false the amount is added but the
  // number of entries stays.
  auto dazu = [&](Posten& p, Einzelposten::Art art, std::int64_t id, std::optional<std::int64_t> document_id,
                  std::int64_t cents, std::int64_t ust, const std::string& monat, bool zaehlen = true) {
    p.cents += cents;
    if (zaehlen) p.anzahl += 1;
    p.ust_cents += ust;
    einzeln->push_back({p.schluessel, art, id, document_id, cents, ust, monat});
  };

  std::vector<Posten> einnahmen, ausgaben, ohne_richtung;
  // Kept outside the blocks because payments for assets are not part of the expense sum.
  Posten anlagen_zahlungen{"anlagen", i18n::gettext("Gezahlt für Anlagegüter")};
  // The net value of an asset goes through depreciation; the input VAT paid
  // with it is an expense of the year of payment for a business that
  // deducts VAT (a small business carries it in the asset's value).
  const bool vorsteuer_abziehen = wahl ? wahl->ust : !settings || profil::ust_rechnen(*settings);
  if (bank) {
    // a document paid in several months gives a row per month and counts once per line
    std::int64_t voriger = -1;
    std::string voriger_schluessel;
    for (const auto& r : zahlungsposten::je_beleg(conn, settings, jahr, "1 = 1", &fremd)) {
      const auto ri = richtung(typen, r.typ);
      Posten* p = nullptr;
      // The order of the tests matters: a type without direction is sorted out first, then income,
      // and everything else is an expense that its item assigns to a line.
      if (ri == "KEINE")
        p = &zeile(ohne_richtung, "ohne_richtung_" + r.typ,
                   i18n::formatieren(i18n::gettext("Gebucht auf %(typ)s, ohne Richtung"),
                                     {{"typ", typname(typen, r.typ)}}));
      else if (ri == "EINNAHME")
        p = &zeile(einnahmen, r.typ, typname(typen, r.typ));
      else if (r.posten == "anlage")
        p = &anlagen_zahlungen;
      else if (r.posten.empty())
        p = &zeile(ausgaben, "ohne_posten", i18n::gettext("Ohne Posten"));
      else
        p = &zeile(ausgaben, "posten_" + r.posten, euerposten::name(r.posten));
      // the lines beside the sums carry no VAT
      const bool ohne_ust = ri == "KEINE" || p == &anlagen_zahlungen;
      // Example: document 7, paid with 6000 in March and 4000 in May, gives two rows on one line,
      // which then shows 10000 and a count of 1. This needs the rows of a document to follow one
      // another, since only the previous row is remembered.
      const bool neu = r.document_id != voriger || p->schluessel != voriger_schluessel;
      voriger = r.document_id;
      voriger_schluessel = p->schluessel;
      dazu(*p, Einzelposten::Art::beleg, r.document_id, r.document_id, r.cents, ohne_ust ? 0 : r.ust_cents, r.monat,
           neu);
      // Example: an asset paid with 119000, of which 19000 is VAT, puts 119000 without VAT on the
      // asset line. The expenses get 19000 on their own line, entered both as amount and as VAT,
      // so the VAT sum of the expenses includes it.
      if (p == &anlagen_zahlungen && vorsteuer_abziehen && r.ust_cents != 0)
        dazu(zeile(ausgaben, "vorsteuer_anlagen", i18n::gettext("Vorsteuer auf Anlagegüter")), Einzelposten::Art::beleg,
             r.document_id, r.document_id, r.ust_cents, r.ust_cents, r.monat, neu);
    }
  }
  // The document lines in item order, the one without item first, before the
  // bank lines join them; equal amounts keep this order when sorted below.
  std::sort(ausgaben.begin(), ausgaben.end(), [](const Posten& x, const Posten& y) {
    // Replacing the key of the line without item by an empty text puts it first, as no other key
    // is empty.
    return (x.schluessel == "ohne_posten" ? "" : x.schluessel) < (y.schluessel == "ohne_posten" ? "" : y.schluessel);
  });
  // The blocks move into the report here, and the bank lines below add to them there, so a bank
  // booking can join a line that documents have already opened.
  b.einnahmen = std::move(einnahmen);
  b.ausgaben = std::move(ausgaben);
  b.ohne_beleg = std::move(ohne_richtung);
  // Stays unset when no asset was paid, and the sentence on asset payments depends on that.
  if (anlagen_zahlungen.anzahl > 0) b.anlagen_zahlungen = anlagen_zahlungen;

  // Filled by bank, cash box and outlays in turn and moved into the report after the last of them.
  std::vector<Posten> privat;
  if (bank) {
    // Reason and direction together pick the line. Only outgoing fees and items become expenses;
    // the other rows stand beside the sums.
    for (const auto& r : ohne_zaehlenden_beleg(conn, s, b.von, b.bis, konto_bed)) {
      const auto& grund = r.grund;
      const auto& ri = r.richtung;
      Posten* p = nullptr;
      if (grund == "kontogebuehr" && ri == "ausgang") {
        p = &zeile(b.ausgaben, "kontogebuehren", i18n::gettext("Kontogebühren"));
      } else if (grund.rfind("posten:", 0) == 0 && ri == "ausgang") {
        // Cuts off the seven characters of "posten:". The key built from the rest is the one the
        // documents use, so both kinds of payment meet in one line.
        const auto item = grund.substr(7);
        p = &zeile(b.ausgaben, "posten_" + item, euerposten::name(item));
      } else if (grund == "privat") {
        p = &zeile(privat, "privat_" + ri,
                   ri == "eingang" ? i18n::gettext("Privat, auf das Firmenkonto eingegangen")
                                   : i18n::gettext("Privat, vom Firmenkonto bezahlt"));
      } else if (grund == "verwaist") {
        p = &zeile(b.ohne_beleg, "verwaist_" + ri,
                   ri == "eingang" ? i18n::gettext("Geldeingang auf einen Beleg, der nicht mitzählt")
                                   : i18n::gettext("Geldausgang auf einen Beleg, der nicht mitzählt"));
      } else {
        // Without document, and an incoming line classified as fee or item.
        p = &zeile(b.ohne_beleg, "bank_" + ri,
                   ri == "eingang" ? i18n::gettext("Geldeingang ohne Beleg") : i18n::gettext("Geldausgang ohne Beleg"));
      }
      // No VAT is entered here, as there is no counting document to take it from.
      dazu(*p, Einzelposten::Art::buchung, r.buchung_id, r.document_id, r.cents, 0, r.monat);
    }
    // Both lines are part of the sums: VAT paid is an expense, VAT refunded is income. The call
    // also sets the counter that brings up the sentence about the first days of January.
    for (const auto& r : finanzamt_zahlungen(conn, jahr, &b.finanzamt_vorjahr, konto_bed)) {
      Posten& p = r.richtung == "ausgang"
                      ? zeile(b.ausgaben, "ust_zahlung", i18n::gettext("An das Finanzamt gezahlte Umsatzsteuer"))
                      : zeile(b.einnahmen, "ust_erstattung", i18n::gettext("Vom Finanzamt erstattete Umsatzsteuer"));
      dazu(p, Einzelposten::Art::buchung, r.buchung_id, std::nullopt, r.cents, 0, r.monat);
    }
    const config::Settings vorgabe;
    // Without bank data this step is skipped and the figures for open invoices keep their initial
    // values.
    std::tie(b.offene_belege, b.offene_cents) = offene(conn, settings ? *settings : vorgabe, b.von, b.bis, fremd);
  }

  if (kasse_dazu && conn.table_exists("kasse_bewegungen")) {
    // Brings the kinds of movement down to four; a kind not named here is read as in or out by the
    // sign of its amount. If cash movements can be linked to documents, those with a document are
    // left out.
    for (const auto& z : conn.query(
             std::string("SELECT CASE art WHEN 'einnahme' THEN 'eingang' WHEN 'ausgabe' THEN 'ausgang' WHEN 'einlage' "
                         "THEN 'einlage' WHEN 'entnahme' THEN 'entnahme' ELSE (CASE WHEN betrag_cents >= 0 THEN "
                         "'eingang' ELSE 'ausgang' END) END, ABS(betrag_cents), id, substr(datum, 1, 7) FROM kasse_bewegungen "
                         "WHERE datum BETWEEN ? AND ?") +
                 (s.kasse_verknuepft ? " AND document_id IS NULL" : "") + " ORDER BY 1, 3",
             {b.von, b.bis})) {
      const auto art = z[0].as_text();
      std::string name = art == "eingang"   ? i18n::gettext("Kasse: Einnahmen")
                         : art == "ausgang" ? i18n::gettext("Kasse: Ausgaben")
                                            : i18n::gettext("Kasse") + ": " + kasse::art_name(art);
      // A deposit into the cash box or a withdrawal from it is a private
      // movement, no income or debit without a document: it stands with the private lines.
      const bool privat_bewegung = art == "einlage" || art == "entnahme";
      // Cash income and cash expenses without a document stand beside the sums like bank money
      // without one.
      dazu(zeile(privat_bewegung ? privat : b.ohne_beleg, "kasse_" + art, name), Einzelposten::Art::kasse,
           z[2].as_int(), std::nullopt, z[1].as_int(), 0, z[3].as_text());
    }
  }

  const auto stand = anlagen::jahresstand(conn, jahr);
  // Covers the assets of all businesses and only saves work. Which of them belong here is decided
  // per asset below, so the sum is tested again before the line is added.
  if (stand.abschreibung_cents() > 0) {
    Posten afa{"abschreibung", i18n::gettext("Abschreibung")};
    for (const auto& g : stand.mit_wert()) {
      // an asset without document belongs to the default business
      if (g.document_id ? fremd.count(*g.document_id) > 0 : !kasse_dazu) continue;
      // Depreciation carries no month. It counts in the year's expenses but in none of the twelve
      // month figures.
      dazu(afa, Einzelposten::Art::anlage, g.id, g.document_id, g.jahreswert(jahr), 0, "");
    }
    if (afa.cents > 0) b.ausgaben.push_back(afa);
  }

  // The same amounts are shown for each profile; the switch changes the heading, because only
  // where outlays count as expenses can they be called deposits.
  if (s.auslagen_da) {
    Posten ausgelegt{"auslagen", s.auslagen_zaehlen
                                     ? i18n::gettext("Einlagen: privat bezahlte Betriebsausgaben")
                                     : i18n::gettext("Privat ausgelegt, Einordnung durch Ihre Steuerberatung")};
    // The payment date decides the year, as it does for bank money, and only documents that count
    // for the business are taken.
    for (const auto& z : conn.query("SELECT au.document_id, au.betrag_cents, substr(au.zahlungsdatum, 1, 7) FROM auslagen au JOIN dok_aktiv d ON "
                                    "d.id = au.document_id WHERE " + zahlungsposten::betrieblich_filter() +
                                        " AND au.zahlungsdatum BETWEEN ? AND ? AND (" +
                                        (wahl ? geschaeft::beleg_sql(conn, *wahl, "au.document_id") : "1 = 1") +
                                        ") ORDER BY au.document_id",
                                    {b.von, b.bis}))
      dazu(ausgelegt, Einzelposten::Art::beleg, z[0].as_int(), z[0].as_int(), z[1].as_int(), 0, z[2].as_text());
    if (ausgelegt.anzahl != 0) privat.push_back(ausgelegt);
    // Reimbursements are tied to bookings, so they need the bank tables, while the outlays above
    // do not.
    if (bank) {
      Posten erstattet{"erstattungen", s.auslagen_zaehlen ? i18n::gettext("Entnahmen: Erstattungen an Personen")
                                                          : i18n::gettext("Erstattungen an Personen für Auslagen")};
      // One item per booking, even if it reimburses several outlays. MIN merely picks the
      // booking's single date, as the grouping requires.
      for (const auto& z : conn.query("SELECT ea.buchung_id, SUM(ea.betrag_cents), substr(MIN(b.buchungsdatum), 1, 7) "
                                      "FROM erstattungsanteile ea JOIN buchungen b ON b.id = ea.buchung_id WHERE "
                                      "b.buchungsdatum BETWEEN ? AND ? AND (" + konto_bed + ") GROUP BY 1 ORDER BY 1",
                                      {b.von, b.bis}))
        dazu(erstattet, Einzelposten::Art::buchung, z[0].as_int(), std::nullopt, z[1].as_int(), 0, z[2].as_text());
      if (erstattet.anzahl != 0) privat.push_back(erstattet);
    }
  }
  b.privat_und_auslagen = std::move(privat);

  // Largest amount first; the stable sorts leave lines of equal amount in the order they had
  // before.
  auto nach_betrag = [](const Posten& x, const Posten& y) { return x.cents > y.cents; };
  std::stable_sort(b.einnahmen.begin(), b.einnahmen.end(), nach_betrag);
  // Lines with an item come first, then the one without item, then depreciation, whatever their
  // amounts: 500 on an item stands before 90000 of depreciation.
  auto rang = [](const Posten& p) { return p.schluessel == "ohne_posten" ? 1 : p.schluessel == "abschreibung" ? 2 : 0; };
  std::stable_sort(b.ausgaben.begin(), b.ausgaben.end(), [&](const Posten& x, const Posten& y) {
    if (rang(x) != rang(y)) return rang(x) < rang(y);
    return x.cents > y.cents;
  });
  // Sorting by key keeps lines of one origin together, since they share a prefix such as "bank_"
  // or "kasse_".
  std::stable_sort(b.ohne_beleg.begin(), b.ohne_beleg.end(),
                   [](const Posten& x, const Posten& y) { return x.schluessel < y.schluessel; });

  // The month figures look lines up by key, so the sorting above does not disturb them.
  std::set<std::string> ein, aus;
  for (const auto& p : b.einnahmen) ein.insert(p.schluessel);
  for (const auto& p : b.ausgaben) aus.insert(p.schluessel);
  // All twelve months are created, so a month without movement appears with its initial figures
  // and the index below always has an entry.
  for (int m = 1; m <= 12; ++m)
    b.monate.push_back({b.von.substr(0, 5) + (m < 10 ? "0" : "") + std::to_string(m)});
  for (const auto& e : alle_posten) {
    // Drops items without a month, such as depreciation, and protects the index below from a month
    // of another year.
    if (e.monat.size() != 7 || e.monat.substr(0, 4) != b.von.substr(0, 4)) continue;
    // "2024-03" gives "03", which becomes 3 and thus index 2.
    auto& m = b.monate[static_cast<std::size_t>(std::stoi(e.monat.substr(5)) - 1)];
    // Items of lines outside income and expenses match neither set and are left out of the months,
    // as they are of the sums.
    if (ein.count(e.schluessel)) m.ein += e.cents;
    else if (aus.count(e.schluessel)) m.aus += e.cents;
  }
  // Must come after the month figures, because moving the list empties it here.
  if (einzeln_aussen) *einzeln_aussen = std::move(alle_posten);
  return b;
}

}  // namespace

// The plain report, for callers that do not need the single items.
Bericht bericht(db::Connection& conn, int jahr, const config::Settings* settings, const geschaeft::Auswahl* wahl,
                const geschaeft::Fremde* fremd) {
  return sammeln(conn, jahr, settings, wahl, nullptr, fremd);
}

// Builds the whole year again and keeps the items of one key, so they agree with the line in the
// report. An unknown key gives neither a line nor items.
Dahinter dahinter(db::Connection& conn, int jahr, const std::string& schluessel, const config::Settings* settings,
                  const geschaeft::Auswahl* wahl) {
  std::vector<Einzelposten> alle;
  const auto b = sammeln(conn, jahr, settings, wahl, &alle);
  Dahinter out;
  // Copied, because the report it points into ends with this function.
  if (const auto* z = b.zeile(schluessel)) out.zeile = *z;
  for (auto& e : alle)
    if (e.schluessel == schluessel) out.posten.push_back(std::move(e));
  return out;
}

// The first three sentences are given for each report; the others depend on which lines it has.
// Their order here is the order of display.
std::vector<std::string> hinweise(const Bericht& b, const std::string& modus) {
  std::vector<std::string> out;
  out.push_back(i18n::gettext("Gezählt wird das Zahlungsdatum, nicht das Rechnungsdatum. Eine Rechnung vom 28.12., "
                              "die am 3.1. bezahlt wurde, steht im neuen Jahr."));
  // Any mode other than "kleinunternehmer" gets the wording for a business that shows VAT
  // separately.
  out.push_back(modus == "kleinunternehmer"
                    ? i18n::gettext("Die Beträge sind brutto, so wie das Geld geflossen ist. Als Kleinunternehmer "
                                    "ziehen Sie keine Vorsteuer: Die Umsatzsteuer auf Eingangsrechnungen steckt in "
                                    "den Ausgaben.")
                    : i18n::gettext("Die Beträge sind brutto, so wie das Geld geflossen ist. Die enthaltene "
                                    "Umsatzsteuer steht daneben."));
  out.push_back(i18n::gettext("Privatanteile fehlen. fendrel weiß nicht, welcher Teil von Auto, Telefon oder "
                              "Arbeitszimmer privat ist. Die Abschreibung kommt aus dem Anlagenverzeichnis; was dort "
                              "nicht steht, schreibt fendrel nicht ab."));
  // The line exists only if an expense without item was paid, and its count chooses between the
  // singular and plural sentence.
  for (const auto& p : b.ausgaben)
    if (p.schluessel == "ohne_posten")
      out.push_back(i18n::formatieren(
          i18n::ngettext("%(n)s Ausgabe hat noch keinen EÜR-Posten. Sie zählt in der Summe, aber in keiner Position; "
                         "wählen Sie den Posten am Beleg.",
                         "%(n)s Ausgaben haben noch keinen EÜR-Posten. Sie zählen in der Summe, aber in keiner "
                         "Position; wählen Sie den Posten am Beleg.",
                         static_cast<unsigned long>(p.anzahl)),
          {{"n", p.anzahl}}));
  // Outlays and reimbursements are separate lines; the sentence appears for the outlays and covers
  // both.
  for (const auto& p : b.privat_und_auslagen)
    if (p.schluessel == "auslagen")
      out.push_back(b.auslagen_als_ausgabe
                        ? i18n::gettext("Privat ausgelegte Betriebsausgaben zählen am Zahlungsdatum. Die private "
                                        "Zahlung steht als Einlage, die Erstattung als Entnahme daneben, nicht in "
                                        "der Summe.")
                        : i18n::gettext("Privat ausgelegte Ausgaben stehen nicht in der Summe. Für dieses Profil ist "
                                        "keine Gewinnermittlung nach EÜR in Deutschland angegeben; die Einordnung "
                                        "übernimmt Ihre Steuerberatung."));
  if (b.anlagen_zahlungen) {
    // Null when no VAT was set apart, either because the business does not deduct it or because
    // the payments contained none. The sentence then speaks of the whole value instead of the net
    // value.
    const auto* vorsteuer = b.zeile("vorsteuer_anlagen");
    out.push_back(
        vorsteuer
            ? i18n::formatieren(i18n::gettext("Zahlungen für Anlagegüter (%(betrag)s) stehen nicht in den Ausgaben. "
                                              "Ihr Nettowert geht über die Abschreibung ein, Jahr für Jahr; die darin "
                                              "gezahlte Vorsteuer (%(vorsteuer)s) zählt mit der übrigen Vorsteuer als "
                                              "Ausgabe dieses Jahres."),
                                {{"betrag", reports::fmt_cents(b.anlagen_zahlungen->cents)},
                                 {"vorsteuer", reports::fmt_cents(vorsteuer->cents)}})
            : i18n::formatieren(i18n::gettext("Zahlungen für Anlagegüter (%(betrag)s) stehen nicht in den "
                                              "Ausgaben. Ihr Wert geht über die Abschreibung ein, Jahr für Jahr."),
                                {{"betrag", reports::fmt_cents(b.anlagen_zahlungen->cents)}}));
  }
  if (b.finanzamt_vorjahr > 0)
    out.push_back(i18n::gettext("Umsatzsteuer, die vom 1. bis 10. Januar an das Finanzamt gezahlt wurde, zählt im "
                                "Vorjahr: Die Vorauszahlung für Dezember oder das vierte Quartal ist am 10. Januar "
                                "fällig und gehört als regelmäßig wiederkehrende Ausgabe in das alte Jahr."));
  if (!b.ohne_beleg.empty())
    out.push_back(i18n::gettext("Bewegungen ohne Beleg stehen unten für sich. Darunter sind Kontogebühren, die in die "
                                "EÜR gehören, aber auch Privatentnahmen und Umbuchungen, die nicht hineingehören."));
  // The prefix is the one given to types without direction while collecting. This sentence comes
  // in addition to the general one above.
  if (std::any_of(b.ohne_beleg.begin(), b.ohne_beleg.end(),
                  [](const Posten& p) { return p.schluessel.rfind("ohne_richtung_", 0) == 0; }))
    out.push_back(i18n::gettext(
        "Belege der Art „Sonstiges“ oder „Bankdokument“ tragen keine Richtung: fendrel weiß bei ihnen nicht, ob Geld "
        "ein- oder ausgegangen ist. Ihre Zahlungen stehen deshalb unten und zählen nicht als Ausgabe. Ist eine davon "
        "eine Betriebsausgabe, geben Sie dem Beleg die passende Art. „Sonstiges“ ist das, was die Erkennung wählt, "
        "wenn sie sich nicht sicher ist, und keine Aussage über den Beleg."));
  if (b.offene_belege > 0)
    out.push_back(i18n::gettext(
        "Offene Rechnungen sind nicht enthalten. Sie gehören in kein Jahr, solange kein Geld geflossen ist."));
  return out;
}

// Returns an empty text when the profiles agree, so the caller can test for that.
std::string profile_widerspruch(const config::Settings& settings) {
  std::map<std::string, std::vector<std::string>> je_status;
  for (const auto& p : settings.rechnungen.profile()) {
    if (p.art() == "privat") continue;
    // A profile may refer to the general settings. If these say "regelbesteuerung", it conflicts
    // with a profile that says "kleinunternehmer" itself.
    auto status = p.steuerstatus() == "einstellungen" ? settings.profil.steuerstatus() : p.steuerstatus();
    // Other values are ignored, so the map holds at most these two states.
    if (status != "kleinunternehmer" && status != "regelbesteuerung") continue;
    je_status[status].push_back(p.name().empty() ? p.kennung() : p.name());
  }
  // Fewer than two states means no conflict, also when there is no business profile at all.
  if (je_status.size() < 2) return "";
  auto namen = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& n : v) out += (out.empty() ? "" : ", ") + n;
    return out;
  };
  return i18n::formatieren(
      i18n::gettext("Ihre Absenderprofile haben verschiedene Steuerstatus: Regelbesteuerung (%(regel)s) und "
                    "Kleinunternehmer (%(klein)s). Die Zahlen stehen je Profil, jedes mit seinem Steuerstatus. "
                    "Gehören beide Profile derselben Person, hat sie für alle ihre Unternehmen zusammen einen "
                    "Steuerstatus: Prüfen Sie den Steuerstatus der Profile unter Rechnungen, Absender, bevor Sie die "
                    "Zahlen verwenden."),
      {{"regel", namen(je_status["regelbesteuerung"])}, {"klein", namen(je_status["kleinunternehmer"])}});
}

// Fixed sentences that do not depend on the figures or the tax status.
std::vector<std::string> elster_hinweis() {
  return {i18n::gettext("fendrel sendet nichts an das Finanzamt. Diese Übersicht ist zum Danebenlegen gedacht."),
          i18n::gettext("Die Anlage EÜR wird bei „Mein ELSTER“ zusammen mit der Einkommensteuererklärung abgegeben, "
                        "elektronisch und in der Regel bis zum 31. Juli des Folgejahres."),
          i18n::gettext("Wer eine Steuerberatung hat, gibt ihr diese Übersicht zusammen mit dem Monatspaket. Dort "
                        "steht dasselbe noch einmal je Beleg.")};
}

// Everything booked on a document without regard to the year or the direction, as each amount
// counts without sign.
std::int64_t gezahlt_cents(db::Connection& conn, std::int64_t document_id) {
  if (!zahlungsposten::bank_da(conn)) return 0;
  // A booking that has shares counts through them alone. Example: a booking of 10000 attached to
  // document 7 and split into 6000 for 7 and 4000 for 8 gives 6000 for document 7, not 16000.
  // COALESCE turns a missing sum into 0, as NULL on one side would make the whole result NULL.
  return conn
      .scalar("SELECT COALESCE((SELECT SUM(ABS(betrag_cents)) FROM zahlungsanteile WHERE document_id = ?), 0) + "
              "COALESCE((SELECT SUM(ABS(b.betrag_cents)) FROM buchungen b WHERE b.document_id = ? AND NOT EXISTS "
              "(SELECT 1 FROM zahlungsanteile z WHERE z.buchung_id = b.id)), 0)",
              {document_id, document_id})
      .as_int();
}

}  // namespace fendrel::euer
