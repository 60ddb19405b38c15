// Discount agreements: taken from the text, written by hand, evaluated and
// mirrored as deadline reminders.
#include "fendrel/finance/skonto_vereinbarung.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/db/finanzvorgang.hpp"

namespace fendrel::skonto {
namespace {

using util::Decimal;

// Follows a discount agreement through the database, from the moment it is read from text or
// entered by hand to its evaluation and its reminder. Each test stores an invoice, attaches terms
// to the document's id and reads the state back with lade, lage or anzeige. The current day is
// passed in where deadlines matter, so the tests can move it forward and back. A decision by a
// person or a recorded payment outranks the text in all of this.
Datum tag(const char* iso) { return *models::parse_iso_date(iso); }
Decimal d(const char* s) { return Decimal::from_string(s); }

// One invoice line at 19 %. The number is the one position_setzen later uses to address the line.
models::LineItem posten(std::int64_t nr, const char* text, const char* brutto) {
  models::LineItem li;
  li.position = nr;
  li.description = text;
  li.gross_amount = d(brutto);
  li.vat_rate = "19";
  return li;
}

// GoogleTest builds a new fixture for each test, so changed settings and the counter don't carry
// over.
class Vereinbarungen : public db::testing::RepoTest {
 protected:
  std::int64_t rechnung(const char* datum = "2026-03-25", const char* brutto = "119.00",
                        std::vector<models::LineItem> zeilen = {}, const char* lieferant = "Muster GmbH") {
    auto e = extraktion(lieferant, datum, brutto);
    e.vat_rate = "19";
    e.line_items = std::move(zeilen);
    // The counter gives each document in a test a file name of its own.
    return mit_extraktion("rechnung" + std::to_string(++n_) + ".pdf", e);
  }
  // Filters on the kind, so reminders of other kinds on the same document don't count.
  std::vector<db::Zeile> erinnerungen(std::int64_t id) {
    return conn.query("SELECT due_date, note FROM reminders WHERE document_id = ? AND kind = 'skonto'", {id});
  }
  config::Settings settings;
  int n_ = 0;
};

TEST_F(Vereinbarungen, TextTermsFollowTheTextOnlyWhileNobodyDecided) {
  auto id = rechnung();
  // The result tells whether terms were written. Reading the same text a second time writes
  // nothing and returns false.
  EXPECT_TRUE(aus_text_uebernehmen(conn, id, "2 % Skonto innerhalb von 14 Tagen"));
  EXPECT_FALSE(aus_text_uebernehmen(conn, id, "2 % Skonto innerhalb von 14 Tagen"));  // same terms
  EXPECT_TRUE(aus_text_uebernehmen(conn, id, "3 % Skonto innerhalb von 10 Tagen"));
  EXPECT_EQ(lade(conn, id)->satz, Decimal(3));
  // False doesn't mean that nothing happened here: the text has no terms, so the agreement taken
  // from the earlier text is removed.
  EXPECT_FALSE(aus_text_uebernehmen(conn, id, "Zahlbar sofort"));
  EXPECT_FALSE(lade(conn, id));  // removed with the terms

  // a payment state survives new terms, and a text never touches a paid agreement
  EXPECT_TRUE(aus_text_uebernehmen(conn, id, "2 % Skonto innerhalb von 14 Tagen"));
  // as the payment writer leaves it, inside a finance action of its own
  db::finanz_schreiben(conn, db::Finanzobjekte{{id}, {}, {}}, [&] {
    // 238 cents are 2 % of 119.00.
    conn.execute("UPDATE skonto SET status = 'gezogen', skonto_cents = 238 WHERE document_id = ?", {id});
  });
  // Saving replaces the rate and period but must keep the status, otherwise the recorded payment
  // would be lost.
  speichere(conn, id, Bedingung{Decimal(3), 10, std::nullopt, std::nullopt});
  EXPECT_EQ(lade(conn, id)->status, "gezogen");
  EXPECT_FALSE(aus_text_uebernehmen(conn, id, "Zahlbar sofort"));
  EXPECT_TRUE(lade(conn, id));

  // a person's agreement and "keine" stay whatever the text says
  auto hand = rechnung();
  speichere(conn, hand, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt}, Herkunft{"hand", {}, {}, {}});
  EXPECT_FALSE(aus_text_uebernehmen(conn, hand, "3 % Skonto innerhalb von 7 Tagen"));
  EXPECT_EQ(lade(conn, hand)->satz, Decimal(2));
  // The refusal is kept as an agreement with status "keine". Without that row the next reading of
  // the text would bring the terms back.
  keine_vereinbarung(conn, hand);
  EXPECT_FALSE(aus_text_uebernehmen(conn, hand, "3 % Skonto innerhalb von 7 Tagen"));
  auto k = lade(conn, hand);
  EXPECT_EQ(k->status, "keine");
  ASSERT_EQ(k->protokoll.size(), 1u);
  // Searched for inside the entry, because other text stands before the separator.
  EXPECT_NE(k->protokoll[0].find(" · Keine Skontovereinbarung, von Hand festgelegt."), std::string::npos);
  // terms written for "keine" open it again
  speichere(conn, hand, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt}, Herkunft{"hand", {}, {}, {}});
  EXPECT_EQ(lade(conn, hand)->status, "offen");
}

TEST_F(Vereinbarungen, LinesExcludeDownPaymentsUnlessAPersonDecides) {
  // The lines add up to the gross amount of 120.00, so they can be used for the calculation.
  // "Anzahlung" in the second one excludes it from the discount.
  auto id = rechnung("2026-03-25", "120.00", {posten(1, "Beratung", "100.00"), posten(2, "Anzahlung März", "20.00")});
  speichere(conn, id, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
  auto l = lage(conn, id, settings, tag("2026-03-25"));
  ASSERT_TRUE(l && l->ergebnis);
  EXPECT_TRUE(l->aus_positionen);
  EXPECT_EQ(l->ergebnis->skonto, d("2.00"));
  EXPECT_EQ(l->ergebnis->nicht_skontofaehig, d("20.00"));
  position_setzen(conn, id, 2, true);
  // The person's choice overrides the wording, so the base is now the full 120.00 and 2 % gives
  // 2.40.
  EXPECT_EQ(lage(conn, id, settings, tag("2026-03-25"))->ergebnis->skonto, d("2.40"));

  // items 0.03 short of the gross: one line with the invoice's gross and rate
  auto kurz = rechnung("2026-03-25", "120.03", {posten(1, "Beratung", "100.00"), posten(2, "Anzahlung", "20.00")});
  speichere(conn, kurz, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
  auto k = lage(conn, kurz, settings, tag("2026-03-25"));
  // The lines give 120.00 against a gross of 120.03, so they are set aside and the down payment no
  // longer shows as a line of its own.
  EXPECT_FALSE(k->aus_positionen);
  ASSERT_EQ(k->positionen.size(), 1u);
  EXPECT_EQ(k->positionen[0].brutto, d("120.03"));
  EXPECT_EQ(k->positionen[0].ust_satz, "19");
  EXPECT_FALSE(skontofaehig_von_sich_aus("bereits gezahlt"));
  EXPECT_FALSE(skontofaehig_von_sich_aus("Durchlaufender Posten Gebühr"));
  EXPECT_FALSE(skontofaehig_von_sich_aus("Pfandflaschen"));  // anywhere in the text
  EXPECT_TRUE(skontofaehig_von_sich_aus("Wartung"));
}

TEST_F(Vereinbarungen, DeadlineReminderFollowsTheAgreement) {
  auto id = rechnung();
  speichere(conn, id, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
  frist_synchronisieren(conn, id, settings, tag("2026-03-25"));
  auto r = erinnerungen(id);
  ASSERT_EQ(r.size(), 1u);
  // The reminder falls on the transfer day, not on the end of the period on 4 April, since a
  // transfer needs time to arrive.
  EXPECT_EQ(r[0][0].as_text(), "2026-03-31");
  EXPECT_EQ(r[0][1].as_text(), "Skonto 2 %, 2,38 €: überweisen bis 31.03.2026, beim Empfänger bis 04.04.2026");

  // a transfer day in the past keeps the reminder until the period ends
  frist_synchronisieren(conn, id, settings, tag("2026-04-02"));
  // Synchronizing again must leave one reminder, not add a second.
  EXPECT_EQ(erinnerungen(id).size(), 1u);
  // The day after the period ends, nothing is left to remind of.
  frist_synchronisieren(conn, id, settings, tag("2026-04-05"));
  EXPECT_TRUE(erinnerungen(id).empty());

  // Puts the reminder back, so that the next step has one to remove.
  frist_synchronisieren(conn, id, settings, tag("2026-03-25"));
  keine_vereinbarung(conn, id);
  // keine_vereinbarung takes the reminder away by itself, with no further synchronizing.
  EXPECT_TRUE(erinnerungen(id).empty());
  auto a = anzeige(conn, id, settings, tag("2026-03-25"));
  EXPECT_EQ(a["status"], "keine");
  EXPECT_TRUE(a["ergebnis"].is_null());
  EXPECT_TRUE(a["frist"].is_null());
  EXPECT_TRUE(a["jahreszins"].is_null());
  EXPECT_EQ(a["protokoll"].size(), 1u);
}

TEST_F(Vereinbarungen, ReferenceDateAndAnnualRate) {
  auto id = rechnung("2026-03-02");
  // Written with other capitals and outer spaces than on the invoice, and must still match its
  // supplier.
  lieferant_bezug_merken(conn, " MUSTER GmbH ", "leistung");
  speichere(conn, id, Bedingung{Decimal(2), 10, std::nullopt, std::nullopt});
  auto l = lage(conn, id, settings, tag("2026-03-02"));
  EXPECT_EQ(l->bezug, "leistung");
  EXPECT_EQ(l->bezug_quelle, "lieferant");
  EXPECT_EQ(models::iso_date(l->frist->bezugsdatum), "2026-03-02");  // no supply date: the invoice date
  // 2 % within 10 days, the invoice due 30 days after its date
  conn.execute("UPDATE extractions SET payment_due_date = '2026-04-01' WHERE document_id = ?", {id});
  // 1 April is 30 days after 2 March, which leaves 20 days beyond the discount period: 2 * 360 /
  // 20 = 36.0.
  EXPECT_EQ(lage(conn, id, settings)->jahreszins, d("36.0"));
  conn.execute("UPDATE extractions SET payment_due_date = NULL WHERE document_id = ?", {id});
  settings.zahlungen.set_faelligkeit_tage(14);
  // Without a due date on the invoice the setting steps in: 14 - 10 = 4 days, and 2 * 360 / 4 =
  // 180.0.
  EXPECT_EQ(lage(conn, id, settings)->jahreszins, d("180.0"));
  // An empty reference clears what was remembered for the supplier, so the default applies again.
  lieferant_bezug_merken(conn, "Muster GmbH", "");
  EXPECT_EQ(lage(conn, id, settings)->bezug_quelle, "vorgabe");
}

}  // namespace
}  // namespace fendrel::skonto
