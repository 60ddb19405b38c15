/*
 * Records how an invoice was settled on its row in table skonto: with discount, without, in part,
 * with an agreed reduction, or with a deduction taken too late. A bank booking enters through
 * bei_buchung, where einordnen compares its amount and day with the evaluation from lage; clear
 * cases go on to zahlung_erfassen, doubtful ones are stored on the row as a question.
 * nachlass_aus_buchung turns a shortfall someone accepted into a reduction and also ends in
 * zahlung_erfassen. The updates here run inside zahlungen::vorgang together with their protocol
 * line. zuruecksetzen and rueckbelasten lead out of a recorded payment.
 */
#include "fendrel/finance/skonto_zahlung.hpp"

#include <algorithm>

#include "fendrel/core/i18n.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/core/models.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "fendrel/util/text.hpp"

namespace fendrel::skonto {

using util::Decimal;

namespace {

auto log() { return logging_setup::get_logger("skonto"); }

// Refusals are registered for the catalogues; the web edge translates them.
constexpr std::string_view KEINE_BETRAEGE = i18n::vormerken("Zu diesem Beleg gibt es keine Beträge für einen Nachlass.");
constexpr std::string_view NACHLASS_GRENZEN = i18n::vormerken("Ein Nachlass liegt über null und unter dem Rechnungsbetrag.");

// Two amounts within one cent of each other.
bool im_rahmen(const Decimal& a, const Decimal& b) { return std::abs(a.to_cents() - b.to_cents()) <= 1; }

std::int64_t cents(const Decimal& d) { return d.to_cents(); }

// Divisor that takes a gross amount to net: "19" gives 1 + 19/100 = 1.19. An empty or unreadable
// rate gives 1, so net equals gross and the tax share is zero.
Decimal faktor(const std::string& satz) {
  auto d = satz.empty() ? std::nullopt : Decimal::parse(satz);
  if (!d) return Decimal(1);
  return Decimal(1) + Decimal::divide(*d, Decimal(100), 20);
}

// Rebuilds the totals from the shares, so it has to run after every change to a share.
void summen(Ergebnis& e) {
  e.bemessung = Decimal(0);
  e.vorsteuer = Decimal(0);
  for (const auto& a : e.anteile) {
    e.bemessung += a.netto;
    e.vorsteuer += a.ust;
  }
}

// The result moved to the deduction actually made; the share with the
// largest gross takes the whole difference.
Ergebnis angleichen(Ergebnis e, const Decimal& abzug) {
  // Signed difference: positive when more was deducted than computed, negative when less. Without
  // shares there is nothing to carry it and the result comes back unchanged.
  const Decimal diff = cent(abzug) - e.skonto;
  if (diff.is_zero() || e.anteile.empty()) return e;
  auto g = e.anteile.begin();
  // The strict comparison keeps the first of several equally large shares, so the choice is
  // stable.
  for (auto it = e.anteile.begin(); it != e.anteile.end(); ++it)
    if (it->brutto > g->brutto) g = it;
  g->skonto += diff;
  // Net is rounded and tax is the remainder, so both add up to the share's deduction exactly. At
  // 19 %, a share raised from 11.90 to 11.91 gives net 10.01 and tax 1.90.
  g->netto = cent(Decimal::divide(g->skonto, faktor(g->ust_satz), 20));
  g->ust = g->skonto - g->netto;
  e.skonto += diff;
  e.zahlbetrag = e.brutto - e.skonto;
  summen(e);
  return e;
}

// A reduction spread over the lines with its effective rate, to the cent.
Ergebnis verteilen(const Decimal& nachlass, std::vector<Position> zeilen) {
  // If no line is eligible for discount, the reduction covers all of them; an agreed reduction
  // needs no eligible line. The vector is a by-value copy, so the caller's flags stay as they are.
  if (std::none_of(zeilen.begin(), zeilen.end(), [](const Position& p) { return p.skontofaehig; }))
    for (auto& p : zeilen) p.skontofaehig = true;
  Decimal basis(0);
  for (const auto& p : zeilen)
    if (p.skontofaehig) basis += p.brutto;
  // Also keeps the division below from running on zero.
  if (basis <= Decimal(0)) throw SkontoFehler(std::string(KEINE_BETRAEGE));
  // A reduction of 50 on eligible lines of 1000 gives a rate of 5 %. Lines that are not eligible
  // don't lower it.
  const Decimal satz = Decimal::divide(nachlass * Decimal(100), basis, 20);
  // berechne works from the rate and may miss the wanted amount by rounding; angleichen moves the
  // result to exactly that reduction.
  return angleichen(berechne(satz, zeilen), nachlass);
}

// Gross amount a reduction is measured against: the eligible lines, or all lines when the eligible
// ones sum to zero. Callers must reject a result of zero or less before dividing by it.
Decimal nachlass_basis(db::Connection& conn, std::int64_t id) {
  auto [zeilen, aus] = positionen_von(conn, id);
  Decimal faehig(0), alle(0);
  for (const auto& p : zeilen) {
    alle += cent(p.brutto);
    if (p.skontofaehig) faehig += cent(p.brutto);
  }
  return faehig.is_zero() ? alle : faehig;
}

std::string tagtext(const Datum& d) { return datum_text(d); }

// Passes the new workflow status to the caller's callback; without a callback nothing happens.
void workflow_setzen(db::Connection& c, const config::Settings& settings, const zahlungen::Folgen& folgen,
                     std::int64_t id, models::WorkflowStatus st, const std::optional<std::string>& am,
                     const char* meldung) {
  if (!folgen.status_setzen) return;
  try {
    folgen.status_setzen(c, settings, id, st, am);
  } catch (const std::exception& e) {
    // Inside a vorgang the error must reach the surrounding steps, or they would carry on as if
    // the status had been set. Outside one it is only logged.
    if (zahlungen::im_vorgang(c)) throw;
    log()->warn("{}: {}", meldung, e.what());
  }
}

std::optional<db::Zeile> buchung_lesen(db::Connection& conn, std::int64_t id) {
  return conn.query_one("SELECT id, betrag_cents, buchungsdatum, valuta, waehrung FROM buchungen WHERE id = ?", {id});
}

// Clears all payment columns along with the linked booking and the open question, but leaves the
// terms such as rate and period alone. The split goes back to an empty JSON array, not NULL.
void leeren(db::Connection& c, std::int64_t id, const std::string& status) {
  c.execute(
      "UPDATE skonto SET status = ?, gezahlt_am = NULL, gezahlt_cents = NULL, beglichen_cents = NULL, skonto_cents = "
      "NULL, bemessung_cents = NULL, vorsteuer_cents = NULL, aufteilung = '[]', zahlung_quelle = NULL, offen_cents = "
      "NULL, buchung_id = NULL, pruefen = NULL, geaendert = datetime('now','localtime') WHERE document_id = ?",
      {status, id});
}

}  // namespace

// Works out paid amount, settled amount and deduction for one of five cases, then writes them in a
// single update with protocol line, workflow status and reminder. Throws SkontoFehler without an
// evaluation with amounts, for a reduction out of range, or for a late discount without a reason;
// all of these come before the first write.
Lage zahlung_erfassen(db::Connection& conn, std::int64_t id, const config::Settings& settings,
                      const zahlungen::Folgen& folgen, const Erfassung& e) {
  zahlungen::Objekte o;
  o.belege = {id};
  if (e.buchung_id) o.buchungen = {*e.buchung_id};
  zahlungen::vorgang(conn, o, [&](db::Connection& c) {
    // Read inside the vorgang, so the amounts rest on the same state the update below changes.
    auto l = lage(c, id, settings);
    if (!l || !l->ergebnis) throw SkontoFehler(std::string(i18n::vormerken("Zu diesem Beleg gibt es keine Skontovereinbarung mit Beträgen.")));
    const Ergebnis& E = *l->ergebnis;
    const std::string tag = tagtext(e.am);
    std::string status, text;
    Decimal gezahlt, beglichen;
    Ergebnis r;
    r.satz = E.satz;
    if (!e.mit_skonto) {
      // Without discount a payment settles just its own amount: 600 paid on 1000 leaves 400 open,
      // and the document isn't set to paid.
      gezahlt = e.betrag ? cent(*e.betrag) : E.brutto;
      beglichen = gezahlt;
      status = "verzichtet";
      text = "Ohne Skonto bezahlt am " + tag + ", " + geld_text(gezahlt) + ".";
    } else {
      // The last day of the period still counts as in time. Without a known deadline nothing is
      // late here, so later uses of l->frist under spaet are valid.
      bool spaet = l->frist && std::chrono::sys_days(e.am) > std::chrono::sys_days(l->frist->ende);
      std::string art;
      if (e.nachlass) {
        const Decimal n = cent(*e.nachlass);
        // Both bounds are excluded: a reduction of the full gross would leave nothing to pay.
        if (n <= Decimal(0) || n >= E.brutto) throw SkontoFehler(std::string(NACHLASS_GRENZEN));
        gezahlt = e.betrag ? cent(*e.betrag) : E.brutto - n;
        beglichen = E.brutto;
        r = verteilen(n, l->positionen);
        // An agreed reduction doesn't depend on the discount period, so it is neither unjustified
        // nor in need of a reason, however late it is paid.
        spaet = false;
        art = "Zahlung " + geld_text(gezahlt) + ", Nachlass von " + geld_text(n) + " anerkannt";
      } else if (e.betrag && im_rahmen(*e.betrag, E.zahlbetrag)) {
        gezahlt = cent(*e.betrag);
        beglichen = E.brutto;
        // A payment may be one cent off the payable amount. With 1000 gross and 980 payable,
        // 979.99 paid makes the deduction 20.01, and the shares are moved to match so that paid
        // plus deducted is still 1000.
        r = angleichen(E, E.brutto - gezahlt);
        art = "Zahlung " + geld_text(gezahlt);
      } else if (e.betrag && cent(*e.betrag) < E.zahlbetrag) {
        // Less than the payable amount is a part payment: teilzahlung supplies the part of the
        // invoice it settles, and the rest up to gross stays open below.
        auto t = teilzahlung(l->vereinbarung.satz, l->positionen, *e.betrag);
        gezahlt = t.gezahlt;
        beglichen = t.beglichen;
        r = t.ergebnis;
        art = "Teilzahlung " + geld_text(gezahlt) + " für " + geld_text(beglichen) + " der Rechnung";
      } else {
        gezahlt = E.zahlbetrag;
        beglichen = E.brutto;
        r = E;
        art = "Zahlung " + geld_text(gezahlt);
      }
      // On an outgoing invoice the customer has already made the late deduction, so it is recorded
      // as unjustified and not refused.
      if (spaet && l->richtung == "gewaehrt") {
        status = "unberechtigt";
        text = art + " am " + tag + ", Kunde hat " + geld_text(r.skonto) + " Skonto abgezogen, Frist war der " +
               datum_text(l->frist->ende) + ": unberechtigt.";
      } else if (spaet) {
        // On an incoming invoice a late discount is the user's own decision. A reason of blanks
        // counts as none.
        const std::string grund = util::strip(e.grund.value_or(""));
        if (grund.empty())
          throw SkontoFehler(std::string(i18n::vormerken(
              "Die Skontofrist ist verstrichen. Skonto trotzdem zu ziehen ist eine Entscheidung, die einen Grund "
              "braucht.")));
        status = "gezogen";
        text = art + " am " + tag + " mit " + geld_text(r.skonto) + " Skonto nach Fristende (" +
               datum_text(l->frist->ende) + "), bewusst. Grund: " + grund;
      } else {
        status = "gezogen";
        text = art + " am " + tag + " mit " + geld_text(r.skonto) + " Skonto.";
      }
    }
    if (e.quelle == "bank") text += " Aus dem Kontoauszug.";
    const bool mit = e.mit_skonto;
    // What is still owed. An unjustified deduction is added back: 980 paid late on 1000 counts as
    // 1000 settled, but the 20 deducted stay open. An overpayment would go negative and is held at
    // zero.
    Decimal offen = E.brutto - beglichen;
    if (status == "unberechtigt") offen += r.skonto;
    if (offen < Decimal(0)) offen = Decimal(0);
    // Writes the whole payment state at once and drops a pending question, since the recorded
    // payment answers it. Without discount the deduction columns become 0 and the split "[]", not
    // NULL.
    c.execute(
        "UPDATE skonto SET status = ?, gezahlt_am = ?, gezahlt_cents = ?, beglichen_cents = ?, skonto_cents = ?, "
        "bemessung_cents = ?, vorsteuer_cents = ?, aufteilung = ?, zahlung_quelle = ?, offen_cents = ?, buchung_id = "
        "?, pruefen = NULL, geaendert = datetime('now','localtime') WHERE document_id = ?",
        {status, models::iso_date(e.am), cents(gezahlt), cents(beglichen), mit ? cents(r.skonto) : 0,
         mit ? cents(r.bemessung) : 0, mit ? cents(r.vorsteuer) : 0, mit ? als_json(r) : std::string("[]"), e.quelle,
         cents(offen), db::Wert(e.buchung_id), id});
    protokollieren(c, id, text);
    // A document with an amount still open, or with an unjustified deduction, must not become
    // paid.
    if (offen.is_zero() && status != "unberechtigt")
      workflow_setzen(c, settings, folgen, id, models::WorkflowStatus::PAID, models::iso_date(e.am),
                      "Zahldatum nach Skonto nicht gesetzt");
    // Has to follow the update, because the reminder depends on the status just written.
    frist_synchronisieren(c, id, settings);
  });
  // Evaluated afresh so the caller gets the stored state and not the one from before the payment.
  auto l = lage(conn, id, settings);
  return std::move(*l);
}

// Demands an unjustified deduction back and reopens the document. The payment columns stay, so the
// amounts remain readable. In any other status nothing is written and the current evaluation comes
// back; without an agreement the result is empty.
std::optional<Lage> rueckbelasten(db::Connection& conn, std::int64_t id, const config::Settings& settings,
                                  const zahlungen::Folgen& folgen) {
  auto v = lade(conn, id);
  if (!v) return std::nullopt;
  if (v->status == "unberechtigt") {
    zahlungen::vorgang(conn, {{id}, {}}, [&](db::Connection& c) {
      c.execute("UPDATE skonto SET status = 'rueckbelastet', geaendert = datetime('now','localtime') WHERE "
                "document_id = ?",
                {id});
      protokollieren(c, id,
                     "Rückbelastung: " + geld_text(v->skonto.value_or(Decimal(0))) +
                         " werden nachgefordert, der Beleg ist wieder offen.");
      workflow_setzen(c, settings, folgen, id, models::WorkflowStatus::OPEN, std::nullopt,
                      "Beleg nach Rückbelastung nicht auf offen gesetzt");
    });
  }
  return lage(conn, id, settings);
}

// Back to "offen" with the payment cleared, whatever payment state there was. A "keine" row is
// left alone, since opening it would turn a decision against discount into an open agreement. The
// document's workflow status isn't changed here.
std::optional<Lage> zuruecksetzen(db::Connection& conn, std::int64_t id, const config::Settings& settings) {
  auto v = lade(conn, id);
  if (!v) return std::nullopt;
  if (v->status != "keine") {
    zahlungen::vorgang(conn, {{id}, {}}, [&](db::Connection& c) {
      // Status first, then the reminder, which is needed again once the agreement is open.
      leeren(c, id, "offen");
      protokollieren(c, id, "Zurückgesetzt auf offen.");
      frist_synchronisieren(c, id, settings);
    });
  }
  return lage(conn, id, settings);
}

// The day a booking counts as paid. For outgoing invoices the value date takes precedence if there
// is one; otherwise the booking date applies. Only the first ten characters are parsed, so a time
// after the ISO date does no harm.
Datum zahlungstag(const db::Zeile& b, std::string_view richtung) {
  std::string t = b["buchungsdatum"].as_text();
  if (richtung == "gewaehrt" && b.has("valuta") && !b["valuta"].as_text().empty()) t = b["valuta"].as_text();
  return models::parse_iso_date(t.substr(0, std::min<std::size_t>(10, t.size()))).value_or(Datum{});
}

// Sorts a booking by amount first and by date second, without writing anything. With 1000 gross,
// 20 discount and a known deadline: 1000 is "voll", 980 up to the last day "skonto", 980 after it
// "skonto_spaet", 700 "anders". The sign of the amount is ignored, so outgoing and incoming money
// are treated alike.
Befund einordnen(const Lage& l, const Decimal& betrag_roh, const Datum& am) {
  const Decimal betrag = cent(betrag_roh.abs());
  if (!l.ergebnis) return {"anders", betrag, am, Decimal::from_cents(0)};
  const auto& E = *l.ergebnis;
  const Decimal diff = E.brutto - betrag;
  auto b = [&](const char* art) { return Befund{art, betrag, am, diff}; };
  // Exact to the cent and tested before the tolerance below, so a full payment is never taken for
  // a discount of one cent.
  if (betrag.to_cents() == E.brutto.to_cents()) return b("voll");
  // Without a deduction the payable amount equals gross, and the one-cent tolerance would make
  // 999.99 on 1000 look like a discount; the first test rules that out.
  if (E.skonto <= Decimal(0) || !im_rahmen(betrag, E.zahlbetrag)) return b("anders");
  if (!l.frist) return b("skonto_unbelegt");
  if (std::chrono::sys_days(am) > std::chrono::sys_days(l.frist->ende)) return b("skonto_spaet");
  return b("skonto");
}

// Reacts to a booking being linked to the invoice, or unlinked when buchung_id is empty. Returns
// the message for the user, or nothing when the agreement needed no change worth reporting.
std::optional<std::string> bei_buchung(db::Connection& conn, const config::Settings& settings,
                                       const zahlungen::Folgen& folgen, std::int64_t id,
                                       std::optional<std::int64_t> buchung_id) {
  auto v = lade(conn, id);
  if (!v || v->status == "keine") return std::nullopt;
  if (!buchung_id) {
    const bool bezahlt = v->status == "gezogen" || v->status == "verzichtet" || v->status == "unberechtigt";
    // Only a payment that came from the bank is undone with its booking; one entered by hand
    // stays.
    if (v->zahlung_quelle == "bank" && bezahlt) {
      // A hand-made agreement without any period is what nachlass_aus_buchung creates. It existed
      // only for this booking's reduction, so it is removed and not reopened.
      if (v->quelle == "hand" && !v->frist_tage && !v->frist_datum) {
        entfernen(conn, id);
        return "Nachlass zurückgenommen: die Buchung ist gelöst.";
      }
      zuruecksetzen(conn, id, settings);
      return "Skonto wieder offen: die Buchung ist gelöst.";
    }
    // An unanswered question belongs to the booking that raised it and goes when that booking is
    // unlinked; the agreement stays open.
    if (v->status == "offen" && v->pruefen) {
      std::vector<std::int64_t> linie;
      if (v->buchung_id) linie.push_back(*v->buchung_id);
      zahlungen::vorgang(conn, {{id}, linie}, [&](db::Connection& c) {
        c.execute("UPDATE skonto SET pruefen = NULL, buchung_id = NULL WHERE document_id = ?", {id});
        protokollieren(c, id, "Prüffrage erledigt: die Buchung ist gelöst.");
      });
    }
    return std::nullopt;
  }
  if (v->status != "offen") return std::nullopt;
  // The same booking seen again returns the stored question, so no second protocol line is
  // written.
  if (v->pruefen && v->buchung_id == buchung_id) return v->pruefen;
  auto b = buchung_lesen(conn, *buchung_id);
  auto l = lage(conn, id, settings);
  if (!b || !l || !l->ergebnis) return std::nullopt;
  auto x = db::get_extraction(conn, id);
  // A missing currency counts as EUR on both sides. Amounts in different currencies can't be
  // compared, so such a booking changes nothing.
  const std::string bw = (*b)["waehrung"].as_text().empty() ? "EUR" : (*b)["waehrung"].as_text();
  const std::string dw = !x || x->currency.empty() ? "EUR" : x->currency;
  if (bw != dw) return std::nullopt;
  const Datum tag = zahlungstag(*b, l->richtung);
  const Decimal betrag = Decimal::from_cents(std::abs((*b)["betrag_cents"].as_int()));
  const auto f = einordnen(*l, betrag, tag);
  Erfassung e;
  e.am = tag;
  e.quelle = "bank";
  e.buchung_id = buchung_id;
  if (f.art == "voll") {
    e.mit_skonto = false;
    zahlung_erfassen(conn, id, settings, folgen, e);
    return "Ohne Skonto bezahlt.";
  }
  // A late deduction is recorded automatically only on outgoing invoices. On incoming ones
  // zahlung_erfassen would demand a reason, which a booking can't give, so that case becomes a
  // question below.
  if (f.art == "skonto" || (f.art == "skonto_spaet" && l->richtung == "gewaehrt")) {
    e.betrag = betrag;
    auto neu = zahlung_erfassen(conn, id, settings, folgen, e);
    return neu.status() == "unberechtigt" ? "Skonto unberechtigt gezogen." : "Skonto gezogen.";
  }
  // Only the two doubtful cases get a question; "anders" leaves the agreement untouched.
  std::string frage;
  if (f.art == "skonto_spaet")
    frage = "Abzug von " + geld_text(f.differenz) + " nach Ablauf der Skontofrist (" + datum_text(l->frist->ende) +
            ", gezahlt am " + datum_text(tag) + "): bitte prüfen. Der Rest der Rechnung bleibt offen.";
  else if (f.art == "skonto_unbelegt")
    frage = "Abzug von " + geld_text(f.differenz) +
            " sieht nach Skonto aus, die Frist ist aber nicht prüfbar (Rechnungsdatum oder Frist fehlt): bitte "
            "prüfen. Der Rest der Rechnung bleibt offen.";
  else
    return std::nullopt;
  zahlungen::vorgang(conn, {{id}, {*buchung_id}}, [&](db::Connection& c) {
    // The status stays "offen". The booking is stored beside the question because the repeat check
    // above compares against it.
    c.execute("UPDATE skonto SET pruefen = ?, buchung_id = ?, geaendert = datetime('now','localtime') WHERE "
              "document_id = ?",
              {frage, *buchung_id, id});
    protokollieren(c, id, frage + " Aus dem Kontoauszug.");
  });
  return frage;
}

// Checks a reduction without writing anything, so a caller can refuse it beforehand. It must lie
// above zero and below gross, and there must be lines to spread it over.
void nachlass_pruefen(db::Connection& conn, std::int64_t id, const Decimal& nachlass) {
  const Decimal n = cent(nachlass);
  auto x = db::get_extraction(conn, id);
  if (!x || !x->gross_amount) throw SkontoFehler(std::string(KEINE_BETRAEGE));
  if (n <= Decimal(0) || n >= cent(*x->gross_amount)) throw SkontoFehler(std::string(NACHLASS_GRENZEN));
  if (nachlass_basis(conn, id) <= Decimal(0)) throw SkontoFehler(std::string(KEINE_BETRAEGE));
}

// Accepts the shortfall of a booking as an agreed reduction and records the invoice as settled.
// Returns an empty string, with nothing written, when the agreement already holds another payment
// state.
std::string nachlass_aus_buchung(db::Connection& conn, const config::Settings& settings,
                                 const zahlungen::Folgen& folgen, std::int64_t id, std::int64_t buchung_id,
                                 const Decimal& nachlass) {
  const Decimal n = cent(nachlass);
  if (n <= Decimal(0)) throw SkontoFehler(std::string(i18n::vormerken("Kein Nachlass: die Buchung deckt die Rechnung.")));
  auto v = lade(conn, id);
  // A deduction recorded as unjustified may still be accepted afterwards, but only for the very
  // booking it came from.
  if (v && v->status != "offen" && v->status != "keine" &&
      !(v->status == "unberechtigt" && v->buchung_id == buchung_id))
    return "";
  auto b = buchung_lesen(conn, buchung_id);
  auto x = db::get_extraction(conn, id);
  if (!b || !x || !x->gross_amount) throw SkontoFehler(std::string(KEINE_BETRAEGE));
  zahlungen::vorgang(conn, {{id}, {buchung_id}}, [&](db::Connection& c) {
    // Without usable terms an agreement has to be written first, since zahlung_erfassen refuses to
    // work without an evaluation. Existing open terms are kept.
    if (!v || v->status == "keine") {
      const Decimal basis = nachlass_basis(c, id);
      if (basis <= Decimal(0)) throw SkontoFehler(std::string(KEINE_BETRAEGE));
      // This rate is rounded and serves as the stored term only; the exact reduction goes along in
      // e.nachlass, and verteilen derives its own rate from it.
      const Decimal satz = Decimal::divide(n * Decimal(100), basis, 2);
      // Source "hand" without any period is the mark by which bei_buchung removes the agreement
      // again when the booking is unlinked.
      speichere(c, id, Bedingung{satz, std::nullopt, std::nullopt, std::nullopt}, Herkunft{"hand", std::nullopt, std::nullopt, std::nullopt});
      protokollieren(c, id,
                     "Nachlass von " + geld_text(n) + " (" + prozent_text(satz) +
                         " %) aus dem Kontoauszug anerkannt, von Hand. Vorher keine Skontovereinbarung.");
    }
    Erfassung e;
    e.am = zahlungstag(*b, richtung_von(x->document_type.value()));
    e.betrag = Decimal::from_cents(std::abs((*b)["betrag_cents"].as_int()));
    e.nachlass = n;
    e.quelle = "bank";
    e.buchung_id = buchung_id;
    zahlung_erfassen(c, id, settings, folgen, e);
  });
  return "Nachlass von " + geld_text(n) + " anerkannt, Rechnung bezahlt.";
}

}  // namespace fendrel::skonto
