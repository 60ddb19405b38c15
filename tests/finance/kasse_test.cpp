// The cash book: balances across months, closings, late receipts, reopening,
// shortfall phases and the refusals with their sentences.
#include "fendrel/finance/kasse.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "db/repo_fixture.hpp"

namespace fendrel::kasse {
namespace {

class KasseTest : public db::testing::RepoTest {
 public:
  // A processed cash receipt of business money.
  std::int64_t barbeleg(const std::string& name, const std::string& datum, const std::string& brutto,
                        const std::string& typ = "RECEIPT") {
    // The default type RECEIPT makes it an expense; the invoice tests pass OUTGOING_INVOICE
    // instead. Status and payment method are set directly in the tables because a document becomes
    // a cash line only through them, and no cash movement is created for it.
    auto e = extraktion(name, datum, brutto);
    auto id = mit_extraktion(name, e);
    conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {id});
    conn.execute("UPDATE extractions SET zahlungsart = 'bar', document_type = ? WHERE document_id = ?", {typ, id});
    conn.commit();
    return id;
  }
  // Gives the running balance after each line of the month, so one comparison checks both the
  // order of the lines and the arithmetic.
  std::vector<std::int64_t> bestaende(const std::string& monat) {
    std::vector<std::int64_t> out;
    for (const auto& z : kassenbuch(conn, monat)) out.push_back(z.bestand_cents);
    return out;
  }
  // Counts the journal entries of both cash tables. An unchanged count shows that a call told the
  // other devices nothing.
  std::int64_t kasseneintraege() {
    return conn.scalar("SELECT COUNT(*) FROM verbund_journal WHERE tabelle IN ('kasse', 'kasse_abschluss')").as_int();
  }
};

TEST_F(KasseTest, FreshBookIsEmptyAndBalancesRunAcrossMonths) {
  // No row is needed to start a book; without movements each balance is zero.
  EXPECT_EQ(anfangsbestand(conn, "2024-03"), 0);
  EXPECT_EQ(endbestand(conn, "2024-03"), 0);
  EXPECT_TRUE(kassenbuch(conn, "2024-03").empty());
  EXPECT_FALSE(unterdeckung(conn, "2024-03"));

  // The blanks around the text are dropped before it is stored, as the check of the text below
  // shows.
  eintragen(conn, "2024-02-10", "einlage", 50000, "  Startgeld  ");
  auto beleg = barbeleg("Baumarkt", "2024-03-05", "119.00");
  auto hand = eintragen(conn, "2024-03-05", "entnahme", 1000);
  eintragen(conn, "2024-03-20", "einnahme", 2500, "Verkauf");

  EXPECT_EQ(endbestand(conn, "2024-02"), 50000);
  EXPECT_EQ(anfangsbestand(conn, "2024-03"), 50000);
  auto buch = kassenbuch(conn, "2024-03");
  ASSERT_EQ(buch.size(), 3u);
  // Same date: the hand movement before the receipt row.
  EXPECT_EQ(buch[0].bewegung_id, hand);
  EXPECT_FALSE(buch[0].document_id);
  EXPECT_EQ(buch[1].document_id, beleg);
  EXPECT_EQ(buch[1].art, "ausgabe");
  EXPECT_EQ(buch[1].text, "Baumarkt");
  EXPECT_EQ(buch[1].ausgabe(), 11900);
  EXPECT_FALSE(buch[1].einnahme());
  // From the opening 50000 the withdrawal of 1000 leaves 49000, the receipt of 11900 leaves 37100,
  // and the income of 2500 gives 39600.
  EXPECT_EQ(bestaende("2024-03"), (std::vector<std::int64_t>{49000, 37100, 39600}));
  EXPECT_EQ(endbestand(conn, "2024-03"), 39600);
  EXPECT_EQ(endbestand(conn, "2024-07"), 39600);  // a month without lines keeps the opening balance
  EXPECT_EQ(conn.scalar("SELECT text FROM kasse_bewegungen WHERE datum = '2024-02-10'").as_text(), "Startgeld");
  // Only the three hand movements are journalled. The receipt is a cash line worked out from its
  // document and makes no entry here.
  EXPECT_EQ(kasseneintraege(), 3);

  // A cash receipt paid privately, or paid from the bank, is no cash line.
  auto privat = barbeleg("Privat", "2024-03-06", "10.00");
  auto bank = barbeleg("Bank", "2024-03-07", "20.00");
  conn.execute("INSERT INTO personen (name) VALUES ('Eva')");
  // The row in auslagen says that a person paid this receipt, so its money never left the cash
  // box.
  conn.execute(
      "INSERT INTO auslagen (document_id, person_id, zahlungsdatum, betrag_cents, erstattung) "
      "VALUES (?, (SELECT id FROM personen), '2024-03-06', 1000, 'vorgesehen')",
      {privat});
  conn.execute("INSERT INTO konten (iban, bank, bezeichnung) VALUES ('DE02120300000000202051', 'Bank', 'Giro')");
  // The bank transaction is linked to the second receipt, so it was paid from the account although
  // its payment method still says cash.
  conn.execute(
      "INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) "
      "VALUES ((SELECT id FROM konten), '2024-03-07', -2000, 'h1', ?)",
      {bank});
  conn.commit();
  EXPECT_EQ(kassenbuch(conn, "2024-03").size(), 3u);
}

TEST_F(KasseTest, RefusalsCarryTheirSentencesAndLeaveNothingBehind) {
  // This deposit is the first row in a fresh table and so gets the number 1, which the deletion
  // case below uses.
  eintragen(conn, "2024-01-15", "einlage", 1000);
  // The last argument stands for the current day. Closing February also locks January, which was
  // never closed itself; several cases rest on this.
  abschliessen(conn, "2024-02", "2024-05-01");
  const auto vorher = kasseneintraege();
  struct Fall {
    const char* was;
    // The call is wrapped so that it runs inside the try block of the loop and not while the table
    // of cases is built.
    std::function<void()> tun;
    std::string satz;
  };
  // Each case breaks one rule. On 31 May the month of May is not over, so it cannot be closed yet.
  // A reason of blanks only counts as none. January cannot be closed after February, and February,
  // closed after its end, cannot be reopened.
  const std::vector<Fall> faelle = {
      {"unknown kind", [&] { eintragen(conn, "2024-04-01", "spende", 100); }, "Keine Kassenbewegung: 'spende'"},
      {"zero amount", [&] { eintragen(conn, "2024-04-01", "einlage", 0); }, kBetragNull},
      {"negative amount", [&] { eintragen(conn, "2024-04-01", "einlage", -5); }, kBetragNull},
      {"invoice on a deposit", [&] { eintragen(conn, "2024-04-01", "einlage", 100, "", 1); }, kNurEinnahme},
      {"entry in a closed month", [&] { eintragen(conn, "2024-02-10", "einlage", 100); }, kGesperrt},
      {"entry before a closed month", [&] { eintragen(conn, "2024-01-10", "einlage", 100); }, kGesperrt},
      {"delete before a closed month", [&] { loeschen(conn, 1); }, kGesperrt},
      {"close the running month", [&] { abschliessen(conn, "2024-05", "2024-05-31"); }, kNichtVorbei},
      {"close before a later closing", [&] { abschliessen(conn, "2024-01", "2024-05-01"); }, kGesperrt},
      {"reopen without reason", [&] { wieder_oeffnen(conn, "2024-02", "   "); }, kOhneGrund},
      {"reopen an open month", [&] { wieder_oeffnen(conn, "2024-03", "Fehler"); }, kNichtAbgeschlossen},
      {"reopen a timely closing", [&] { wieder_oeffnen(conn, "2024-02", "Fehler"); }, kNichtVorzeitig},
      {"cash for a receipt", [&] { bar_erhalten(conn, barbeleg("Kiosk", "2024-04-02", "5.00"), "2024-04-03", 500); },
       kNurAusgangsrechnung},
  };
  for (const auto& f : faelle) {
    try {
      f.tun();
      ADD_FAILURE() << f.was << ": no refusal";
    } catch (const KasseFehler& e) {
      EXPECT_EQ(e.what(), f.satz) << f.was;
      EXPECT_EQ(e.fehlerart(), Fehlerart::ungueltig);
    }
  }
  // Compared with the count from before the loop, so not one of the refused calls may have left a
  // journal entry.
  EXPECT_EQ(kasseneintraege(), vorher);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM kasse_bewegungen").as_int(), 1);
  // A transaction left open by a refusal would draw later, unrelated writes into it.
  EXPECT_FALSE(conn.in_transaction());
  // Input that is no month or no day at all throws std::invalid_argument, not KasseFehler, so a
  // handler for the refusals alone does not catch it.
  EXPECT_THROW(abgeschlossen(conn, "2024-13"), std::invalid_argument);
  EXPECT_THROW(eintragen(conn, "2024-02-30", "einlage", 100), std::invalid_argument);
}

TEST_F(KasseTest, ClosingFreezesTheMonthAndLateReceiptsStayOut) {
  eintragen(conn, "2024-02-10", "einlage", 10000);
  barbeleg("Tanke", "2024-03-04", "30.00");
  // March may be closed while February is open; then February is locked too.
  EXPECT_EQ(abschliessen(conn, "2024-03", "2024-04-01"), 7000);
  EXPECT_TRUE(abgeschlossen(conn, "2024-03"));
  EXPECT_FALSE(abgeschlossen(conn, "2024-02"));
  // February has to be locked, or a later entry there would change the opening balance that the
  // closed March was built on.
  EXPECT_THROW(eintragen(conn, "2024-02-11", "einlage", 100), KasseFehler);
  const auto eintraege = kasseneintraege();
  EXPECT_EQ(abschliessen(conn, "2024-03", "2024-06-01"), 7000);  // again: stored balance, nothing written
  EXPECT_EQ(kasseneintraege(), eintraege);

  auto stand = util::loads(conn.scalar("SELECT stand_json FROM kasse_abschluss WHERE monat = '2024-03'").as_text());
  EXPECT_TRUE(abschluss_plausibel(stand));
  // The frozen state keeps the opening balance next to the month's own single line, so it can be
  // checked without the earlier months.
  EXPECT_EQ(stand["anfang_cents"], 10000);
  EXPECT_EQ(stand["zeilen"].size(), 1u);

  // A receipt of March processed afterwards, and one switched to cash afterwards.
  auto spaet = barbeleg("Nachzügler", "2024-03-20", "12.00");
  // Built in separate steps because this document is to become a cash receipt only after the
  // closing, when its payment method changes.
  auto bank = mit_extraktion("Umgestellt", extraktion("Umgestellt", "2024-03-21", "8.00"));
  conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {bank});
  conn.execute("UPDATE extractions SET zahlungsart = 'bar', document_type = 'RECEIPT' WHERE document_id = ?", {bank});
  conn.commit();
  // Finds cash receipts dated in a closed month that its frozen state does not contain. They come
  // in order of date, the 20th before the 21st.
  auto nach = nachzuegler(conn);
  ASSERT_EQ(nach.size(), 2u);
  EXPECT_EQ(nach[0].document_id, spaet);
  EXPECT_EQ(nach[1].document_id, bank);
  // A late receipt has no place in the running balance, so the field stays at zero.
  EXPECT_EQ(nach[0].bestand_cents, 0);
  // The 12.00 and 8.00 of the late receipts change neither the closed balance nor the opening of
  // April.
  EXPECT_EQ(endbestand(conn, "2024-03"), 7000);
  EXPECT_EQ(anfangsbestand(conn, "2024-04"), 7000);
  EXPECT_EQ(bestaende("2024-03"), (std::vector<std::int64_t>{7000}));
  // The lines of a closed month come without the late receipts, so the book still shows what was
  // closed.
  EXPECT_EQ(kassenbuch(conn, "2024-03")[0].text, "Tanke");
}

TEST_F(KasseTest, OnlyAPrematureClosingCanBeReopenedAndItsLogKeepsTheOldState) {
  eintragen(conn, "2024-03-02", "einlage", 4000);
  abschliessen(conn, "2024-03", "2024-04-02");
  EXPECT_FALSE(vorzeitig(conn, "2024-03"));  // closed now, after the month's end
  // A closing from an older program, made on the 13th of its own month, without a frozen state.
  conn.execute(
      "UPDATE kasse_abschluss SET abgeschlossen_am = '2024-03-13 09:00:00', stand_json = NULL WHERE monat = '2024-03'");
  conn.commit();
  EXPECT_TRUE(vorzeitig(conn, "2024-03"));
  EXPECT_TRUE(oeffnen_moeglich(conn, "2024-03"));
  abschliessen(conn, "2024-04", "2024-05-01");
  // April was built on March's balance, so March can no longer be opened, although its own closing
  // is premature.
  EXPECT_FALSE(oeffnen_moeglich(conn, "2024-03"));
  try {
    wieder_oeffnen(conn, "2024-03", "Beleg fehlte");
    ADD_FAILURE();
  } catch (const KasseFehler& e) {
    EXPECT_EQ(e.what(), std::string(kSpaeterAbgeschlossen));
  }
  // Removed by hand, since April was closed after its end and wieder_oeffnen would refuse it.
  conn.execute("DELETE FROM kasse_abschluss WHERE monat = '2024-04'");
  conn.commit();

  wieder_oeffnen(conn, "2024-03", "  Beleg fehlte ");
  EXPECT_FALSE(abgeschlossen(conn, "2024-03"));
  // Reopening removes the closing only; the movements of the month stay.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM kasse_bewegungen").as_int(), 1);
  auto log = aufhebungen(conn, "2024-03");
  ASSERT_EQ(log.size(), 1u);
  // The log keeps the balance that had been closed, together with the old closing time and the
  // trimmed reason. The balance is there even though no frozen state existed.
  EXPECT_EQ(log[0]["bestand_cents"], 4000);
  EXPECT_EQ(log[0]["abgeschlossen_am"], "2024-03-13 09:00:00");
  EXPECT_EQ(log[0]["grund"], "Beleg fehlte");
  // The month takes entries again and its balance is live: 4000 less 500 is 3500.
  eintragen(conn, "2024-03-30", "entnahme", 500);
  EXPECT_EQ(endbestand(conn, "2024-03"), 3500);
  EXPECT_TRUE(aufhebungen(conn, "2024-05").empty());
}

TEST_F(KasseTest, ShortfallPhases) {
  // 10.00, then -5.00 and a deposit on the same day: no phase.
  eintragen(conn, "2024-03-01", "einlage", 1000);
  eintragen(conn, "2024-03-02", "entnahme", 1500, "Zu viel");
  // The withdrawal takes the balance to -500, but this deposit brings it to 500 by the end of the
  // day. Only the balance at the end of a day counts for a phase.
  eintragen(conn, "2024-03-02", "einlage", 1000);
  EXPECT_FALSE(unterdeckung(conn, "2024-03"));
  // A phase from March 10 that lasts into April.
  eintragen(conn, "2024-03-10", "entnahme", 1000, "Loch");
  eintragen(conn, "2024-03-12", "entnahme", 700);
  eintragen(conn, "2024-03-15", "entnahme", 100);
  // April has no movement of its own, yet the phase that began in March is still running and must
  // be shown there.
  auto u = unterdeckung(conn, "2024-04");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->seit, "2024-03-10");
  EXPECT_EQ(u->text, "Loch");
  // From 500 the three withdrawals lead to -500, -1200 and -1300, so the lowest point is on the
  // 15th. Start and text stay those of the movement that opened the phase.
  EXPECT_EQ(u->tiefster_cents, -1300);
  EXPECT_EQ(u->tiefster_am, "2024-03-15");
  // An empty end means that the shortfall has not been made up yet.
  EXPECT_FALSE(u->bis);
  // A deposit one day later ends it; a later month no longer shows it.
  eintragen(conn, "2024-04-03", "einlage", 5000);
  // The 5000 paid in bring -1300 to 3700, so the phase ends on that day. April still reports it
  // because it reached into the month.
  u = unterdeckung(conn, "2024-04");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->bis, "2024-04-03");
  EXPECT_FALSE(unterdeckung(conn, "2024-05"));
}

TEST_F(KasseTest, CashReceivedForAnOutgoingInvoice) {
  auto ohne = barbeleg("Kunde", "2024-03-01", "50.00", "OUTGOING_INVOICE");
  auto mit = barbeleg("Kunde2", "2024-03-01", "80.00", "OUTGOING_INVOICE");
  // The text of the cash movement is put together from the invoice data that is present. With
  // number and customer it becomes "Rechnung R-7 Meier GmbH"; without them only "Rechnung"
  // remains.
  conn.execute("UPDATE extractions SET invoice_number = 'R-7', customer = 'Meier GmbH' WHERE document_id = ?", {mit});
  conn.execute("UPDATE extractions SET supplier = NULL WHERE document_id = ?", {ohne});
  conn.commit();
  auto a = bar_erhalten(conn, ohne, "2024-03-05", 5000);
  auto b = bar_erhalten(conn, mit, "2024-03-06", 8000);
  EXPECT_EQ(conn.scalar("SELECT text FROM kasse_bewegungen WHERE id = ?", {a}).as_text(), "Rechnung");
  EXPECT_EQ(conn.scalar("SELECT text FROM kasse_bewegungen WHERE id = ?", {b}).as_text(), "Rechnung R-7 Meier GmbH");
  auto wert = bewegung(conn, b);
  ASSERT_TRUE(wert);
  // The invoice is named by its hash, because other devices do not share the local document
  // number.
  EXPECT_EQ((*wert)["beleg"], "sha-Kunde2");
  EXPECT_EQ((*wert)["art"], "einnahme");
  // Deleting keeps a note for the other devices.
  loeschen(conn, a);
  // Deleting a number that does not exist is no error and leaves no note, so the count below stays
  // at one.
  loeschen(conn, 9999);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM kasse_geloescht").as_int(), 1);
  auto notiz = util::loads(conn.scalar("SELECT wert_json FROM kasse_geloescht").as_text());
  // The note holds the deleted movement's content with this mark added, so a receiver can tell it
  // from a creation.
  EXPECT_EQ(notiz["geloescht"], true);
  EXPECT_EQ(notiz["text"], "Rechnung");
}

// A typed amount goes to cents with a half cent away from zero, the same
// for a hand movement and for the cash payment of an invoice.
TEST(KasseEingabe, TypedAmountsRoundHalfAwayFromZero) {
  // A point groups thousands and a comma starts the cents: "1.234,565" is 123456.5 cents and
  // becomes 123457. Rounding halves to the even number would give 12 for "0,125" and 0 for " 0,005
  // ", and rounding them up would give -12 for "-0,125". Unreadable or empty input yields no
  // value, which is not the same as the valid amount 0.
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> faelle = {
      {"0,125", 13},    {"0,135", 14},     {"0,115", 12},    {"0,124", 12},  {"12,5", 1250},
      {"1.234,565", 123457}, {" 0,005 ", 1}, {"-0,125", -13}, {"0", 0},      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, cents] : faelle) EXPECT_EQ(eingabe_cents(text), cents) << "„" << text << "“";
}

}  // namespace
}  // namespace fendrel::kasse
