// Capture of discounted payments: by hand, from bookings, and as an accepted
// reduction.
#include "fendrel/finance/skonto_zahlung.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/filing/workflow.hpp"
#include "fendrel/finance/zahlungen.hpp"
#include "support/finanzdaten.hpp"

namespace fendrel::skonto {
namespace {

using util::Decimal;

// Records payments against discount agreements and checks what they do to the agreement, its log
// and the document's workflow status. Payments come in by hand through zahlung_erfassen, from a
// booking through bei_buchung, or as a reduction through nachlass_aus_buchung, and the zahlungen
// functions reach the same code by assigning and releasing bookings. Most tests use one invoice of
// 119.00 with 2 % discount, so 116.62 is payable until 4 April. Taking a booking away has to undo
// what it caused.
Datum tag(const char* iso) { return *models::parse_iso_date(iso); }
Decimal d(const char* s) { return Decimal::from_string(s); }

// The constructor body runs after all members are built, so it can already use the test data
// helper, which in turn needs the connection of the base class.
class Zahlung : public db::testing::RepoTest {
 protected:
  Zahlung() {
    // Passes the new status on to the workflow module. The checks for PAID and OPEN rely on this
    // link.
    folgen.status_setzen = [](db::Connection& c, const config::Settings& st, std::int64_t id,
                              models::WorkflowStatus w, const std::optional<std::string>& am) {
      workflow::set_status(c, st, {id}, w, am);
    };
    konto = f.konto("DE89370400440532013000");
  }

  // 119.00 at 19 % dated Wednesday 25 March 2026; 2 % within 10 days ends Saturday 4 April.
  std::int64_t rechnung(const char* typ = "INCOMING_INVOICE", bool mit_skonto = true) {
    // The type decides the direction: for an incoming invoice we take the discount, for an
    // outgoing one the customer does.
    auto e = extraktion("Muster GmbH", "2026-03-25", "119.00");
    e.document_type = *models::document_type_from(typ);
    e.vat_rate = "19";
    auto id = mit_extraktion("r" + std::to_string(++n_) + ".pdf", e);
    if (mit_skonto) speichere(conn, id, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
    return id;
  }
  // Amounts are signed cents: negative when we pay, positive when money comes in.
  std::int64_t buchung(std::int64_t cents, const char* datum) { return f.buchung(konto, datum, cents); }
  std::string workflow(std::int64_t id) {
    return conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {id}).as_text();
  }
  // Without an amount the payment code works it out itself: the payable amount with discount, the
  // full gross without.
  Erfassung hand(const char* am, std::optional<const char*> betrag = std::nullopt, bool mit = true) {
    Erfassung e;
    e.am = tag(am);
    e.mit_skonto = mit;
    if (betrag) e.betrag = d(*betrag);
    return e;
  }

  config::Settings settings;
  // the workflow mirror only
  zahlungen::Folgen folgen;
  test::Finanzdaten f{conn};
  std::int64_t konto = 0;
  int n_ = 0;
};

TEST_F(Zahlung, BookingsWithinACentOfThePayableAmountTakeTheDiscount) {
  struct Fall {
    std::int64_t cents;
    std::optional<const char*> abzug;  // none: the booking is no discounted payment
    const char* netto;
  };
  // 116.62 is payable, and one cent either way is accepted. At 116.60 the gap is two cents, so the
  // booking doesn't count as a discounted payment.
  const Fall faelle[] = {{11661, "2.39", "2.01"}, {11662, "2.38", "2.00"}, {11663, "2.37", "1.99"}, {11660, {}, ""}};
  for (const auto& fall : faelle) {
    SCOPED_TRACE(fall.cents);
    auto id = rechnung();
    auto b = buchung(-fall.cents, "2026-04-02");  // day 8
    auto hinweis = bei_buchung(conn, settings, folgen, id, b);
    auto v = lade(conn, id);
    if (!fall.abzug) {
      EXPECT_FALSE(hinweis);
      EXPECT_EQ(v->status, "offen");
      continue;
    }
    EXPECT_EQ(hinweis, "Skonto gezogen.");
    EXPECT_EQ(v->status, "gezogen");
    // The deduction is what was really left out, not the computed 2.38: for 116.61 it is 119.00 -
    // 116.61 = 2.39.
    EXPECT_EQ(v->skonto, d(*fall.abzug));
    EXPECT_EQ(v->bemessung, d(fall.netto));
    // Net and VAT must add up to the deduction to the cent. For 2.39 the net is 2.39 / 1.19 =
    // 2.01, which leaves 0.38 VAT.
    EXPECT_EQ(*v->bemessung + *v->vorsteuer, d(*fall.abzug));
    EXPECT_EQ(v->offen, d("0"));
    EXPECT_EQ(v->zahlung_quelle, "bank");
    EXPECT_EQ(v->buchung_id, b);
    EXPECT_EQ(workflow(id), "PAID");
    // the same booking again changes nothing
    EXPECT_FALSE(bei_buchung(conn, settings, folgen, id, b));
    // A second log entry would mean that the payment was recorded twice.
    EXPECT_EQ(lade(conn, id)->protokoll.size(), 1u);
  }
}

// The same late deduction is handled by direction. On an incoming invoice it stays a question and
// the status remains open. On an outgoing one it is marked as unjustified at once.
TEST_F(Zahlung, ALateDeductionIsAQuestionForOurInvoicesAndUnjustifiedForTheCustomer) {
  auto ein = rechnung();
  auto b = buchung(-11662, "2026-04-06");  // day 12
  auto frage = bei_buchung(conn, settings, folgen, ein, b);
  ASSERT_TRUE(frage);
  EXPECT_EQ(*frage,
            "Abzug von 2,38 € nach Ablauf der Skontofrist (04.04.2026, gezahlt am 06.04.2026): bitte prüfen. Der Rest "
            "der Rechnung bleibt offen.");
  auto v = lade(conn, ein);
  EXPECT_EQ(v->status, "offen");
  // The question is stored with the agreement as well as returned, so it can still be shown later.
  EXPECT_EQ(v->pruefen, frage);
  EXPECT_EQ(bei_buchung(conn, settings, folgen, ein, b), frage);  // asked once
  // No booking stands for its release, which must clear the question too, since there is nothing
  // left to ask about.
  bei_buchung(conn, settings, folgen, ein, std::nullopt);          // the booking leaves
  EXPECT_FALSE(lade(conn, ein)->pruefen);

  auto aus = rechnung("OUTGOING_INVOICE");
  EXPECT_EQ(bei_buchung(conn, settings, folgen, aus, buchung(11662, "2026-04-06")), "Skonto unberechtigt gezogen.");
  auto u = lade(conn, aus);
  EXPECT_EQ(u->status, "unberechtigt");
  // The customer still owes the 2.38, which is why the invoice must not count as paid.
  EXPECT_EQ(u->offen, d("2.38"));
  EXPECT_NE(workflow(aus), "PAID");
  // Charging back changes the status and logs the amount demanded.
  rueckbelasten(conn, aus, settings, folgen);
  EXPECT_EQ(lade(conn, aus)->status, "rueckbelastet");
  EXPECT_NE(lade(conn, aus)->protokoll.back().find("Rückbelastung: 2,38 € werden nachgefordert"), std::string::npos);
}

TEST_F(Zahlung, HandPaymentsAfterTheDeadlineNeedAReason) {
  auto id = rechnung();
  try {
    zahlung_erfassen(conn, id, settings, folgen, hand("2026-04-10"));
    // Reached only if nothing was thrown. It ends the test as failed.
    FAIL() << "late discount without reason";
  } catch (const SkontoFehler& e) {
    EXPECT_STREQ(e.what(),
                 "Die Skontofrist ist verstrichen. Skonto trotzdem zu ziehen ist eine Entscheidung, die einen Grund "
                 "braucht.");
  }
  // The refusal must come before anything is written.
  EXPECT_EQ(lade(conn, id)->status, "offen");
  auto e = hand("2026-04-10");
  // The outer spaces are there on purpose: the log has to show the reason trimmed.
  e.grund = "  mit dem Lieferanten abgesprochen ";
  EXPECT_EQ(zahlung_erfassen(conn, id, settings, folgen, e).status(), "gezogen");
  // No amount was given, so the logged 116.62 was worked out from the terms.
  EXPECT_NE(lade(conn, id)->protokoll.back().find(
                "Zahlung 116,62 € am 10.04.2026 mit 2,38 € Skonto nach Fristende (04.04.2026), bewusst. Grund: mit dem "
                "Lieferanten abgesprochen"),
            std::string::npos);
  // reset brings it back to open without a payment
  zuruecksetzen(conn, id, settings);
  auto v = lade(conn, id);
  EXPECT_EQ(v->status, "offen");
  EXPECT_FALSE(v->gezahlt);
  // Cuts off what stands before the separator and compares the rest exactly.
  EXPECT_EQ(v->protokoll.back().substr(v->protokoll.back().find("· ")), "· Zurückgesetzt auf offen.");
}

TEST_F(Zahlung, PartialAndFullPayments) {
  auto teil = rechnung();
  // 58.31 is half of the payable 116.62 and settles half of the gross, 59.50. The discount counts
  // as taken although the other half is still open.
  zahlung_erfassen(conn, teil, settings, folgen, hand("2026-03-30", "58.31"));
  auto t = lade(conn, teil);
  EXPECT_EQ(t->status, "gezogen");
  EXPECT_EQ(t->beglichen, d("59.50"));
  EXPECT_EQ(t->offen, d("59.50"));
  EXPECT_NE(workflow(teil), "PAID");

  auto voll = rechnung();
  // Leaves out both amount and discount, so the full 119.00 is paid and the discount is recorded
  // as waived, with a deduction of zero.
  zahlung_erfassen(conn, voll, settings, folgen, hand("2026-03-30", std::nullopt, false));
  auto v = lade(conn, voll);
  EXPECT_EQ(v->status, "verzichtet");
  EXPECT_EQ(v->offen, d("0"));
  EXPECT_EQ(v->skonto, d("0"));
  EXPECT_EQ(workflow(voll), "PAID");
  // A full payment also writes its day to the invoice data.
  EXPECT_EQ(conn.scalar("SELECT payment_date FROM extractions WHERE document_id = ?", {voll}).as_text(),
            "2026-03-30");

  auto ohne = rechnung("INCOMING_INVOICE", false);
  // Asking for a discount on an invoice without an agreement is refused.
  EXPECT_THROW(zahlung_erfassen(conn, ohne, settings, folgen, hand("2026-03-30")), SkontoFehler);
}

TEST_F(Zahlung, AcceptedReductionMakesAnAgreementThatLeavesWithItsBooking) {
  auto id = rechnung("INCOMING_INVOICE", false);
  // A reduction has to lie above zero and below the gross amount. The full 119.00 would leave
  // nothing to pay.
  EXPECT_THROW(nachlass_pruefen(conn, id, d("119.00")), SkontoFehler);
  EXPECT_THROW(nachlass_pruefen(conn, id, d("0")), SkontoFehler);
  nachlass_pruefen(conn, id, d("5.00"));
  auto b = buchung(-11400, "2026-03-30");
  EXPECT_EQ(nachlass_aus_buchung(conn, settings, folgen, id, b, d("5.00")),
            "Nachlass von 5,00 € anerkannt, Rechnung bezahlt.");
  auto v = lade(conn, id);
  // The rate is derived from the amount: 5.00 / 119.00 = 4.2017 %, kept as 4.20.
  EXPECT_EQ(v->satz, d("4.20"));
  EXPECT_EQ(v->quelle, "hand");
  EXPECT_EQ(v->status, "gezogen");
  EXPECT_EQ(v->skonto, d("5.00"));
  EXPECT_EQ(v->protokoll.size(), 2u);
  EXPECT_EQ(workflow(id), "PAID");
  // These terms exist only because of the booking, so its release removes the whole agreement.
  // Ordinary terms would go back to open instead.
  EXPECT_EQ(bei_buchung(conn, settings, folgen, id, std::nullopt),
            "Nachlass zurückgenommen: die Buchung ist gelöst.");
  EXPECT_FALSE(lade(conn, id));
  EXPECT_THROW(nachlass_aus_buchung(conn, settings, folgen, id, b, d("0")), SkontoFehler);
}

// Every way a booking reaches or leaves the invoice passes the agreement.
TEST_F(Zahlung, AssignmentReleaseAndReturnDebitReachTheAgreement) {
  auto id = rechnung();
  auto b = buchung(-11662, "2026-03-30");
  auto p = zahlungen::zuordnen(conn, settings, folgen, b, id, d("116.62"));
  EXPECT_EQ(p->hinweis, "Skonto gezogen.");
  // 116.62 paid and 2.38 deducted cover the 119.00, so nothing stays open.
  EXPECT_EQ(p->offen(), d("0"));
  p = zahlungen::loesen(conn, settings, folgen, b, id);
  EXPECT_EQ(p->hinweis, "Skonto wieder offen: die Buchung ist gelöst.");
  EXPECT_EQ(lade(conn, id)->status, "offen");

  // a part payment decided by a person draws no discount
  zahlungen::Zuordnen teil;
  // Turns the discount off for this assignment, although the amount matches the payable one
  // exactly.
  teil.skonto = false;
  zahlungen::zuordnen(conn, settings, folgen, b, id, d("116.62"), teil);
  EXPECT_EQ(lade(conn, id)->status, "offen");
  // Frees the booking, so that the next assignment starts without one.
  zahlungen::loesen(conn, settings, folgen, b, id);

  zahlungen::zuordnen(conn, settings, folgen, b, id, d("116.62"));
  // The same amount coming back, with a purpose that marks it as a return debit. Only this booking
  // is handed to the import step, which has to find the payment it reverses and reopen both the
  // agreement and the invoice.
  auto rueck = buchung(11662, "2026-04-10");
  conn.execute("UPDATE buchungen SET zweck = 'RUECKLASTSCHRIFT' WHERE id = ?", {rueck});
  conn.commit();
  zahlungen::nach_import(conn, settings, folgen, {rueck});
  EXPECT_EQ(lade(conn, id)->status, "offen");
  EXPECT_EQ(workflow(id), "OPEN");
}

// The booking is 2.38 short of the gross amount, yet it must be offered for the invoice, with a
// hint that the gap matches the discount.
TEST_F(Zahlung, ACandidateBelowTheInvoiceCarriesTheDiscountHint) {
  auto id = rechnung();
  auto b = buchung(-11662, "2026-04-02");
  conn.execute("UPDATE extractions SET invoice_number = 'RE-2026-77' WHERE document_id = ?", {id});
  conn.execute("UPDATE buchungen SET zweck = 'RE-2026-77' WHERE id = ?", {b});
  conn.commit();
  auto liste = zahlungen::kandidaten_fuer_beleg(conn, settings, id);
  ASSERT_EQ(liste.size(), 1u);
  // The hint gives the end of the period, 4 April, and the booking date decides whether it was
  // met.
  EXPECT_EQ(liste[0]["skonto"], (util::Json{{"satz", "2"}, {"frist", "2026-04-04"}, {"fristgerecht", true}}));
  conn.execute("UPDATE buchungen SET buchungsdatum = '2026-04-06' WHERE id = ?", {b});
  conn.commit();
  EXPECT_EQ(zahlungen::kandidaten_fuer_beleg(conn, settings, id)[0]["skonto"]["fristgerecht"], false);
}

TEST_F(Zahlung, ClassificationOfAnAmount) {
  auto id = rechnung();
  // A copy, so that the deadline can be taken out further down.
  auto l = *lage(conn, id, settings, tag("2026-03-25"));
  struct Fall {
    const char* betrag;
    const char* am;
    const char* art;
  };
  // The sign doesn't matter, the last day of the period still counts, and a full payment is "voll"
  // even after the deadline.
  for (const auto& fall : {Fall{"119.00", "2026-04-20", "voll"}, Fall{"-116.62", "2026-04-04", "skonto"},
                           Fall{"116.62", "2026-04-05", "skonto_spaet"}, Fall{"100.00", "2026-03-30", "anders"}})
    EXPECT_EQ(einordnen(l, d(fall.betrag), tag(fall.am)).art, fall.art) << fall.betrag << " " << fall.am;
  l.frist.reset();
  // Without a deadline the amount fits the discount but can't be shown to be in time.
  EXPECT_EQ(einordnen(l, d("116.62"), tag("2026-03-30")).art, "skonto_unbelegt");
  // Builds a row from constants, so no booking has to be stored.
  db::Zeile b = conn.query("SELECT '2026-04-01' AS buchungsdatum, '2026-04-03' AS valuta")[0];
  // A discount we grant goes by the value date, one we receive by the booking date.
  EXPECT_EQ(models::iso_date(zahlungstag(b, "gewaehrt")), "2026-04-03");
  EXPECT_EQ(models::iso_date(zahlungstag(b, "erhalten")), "2026-04-01");
}

}  // namespace
}  // namespace fendrel::skonto
