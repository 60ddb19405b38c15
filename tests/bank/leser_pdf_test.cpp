// The statement layouts that arrive as PDF text.
#include <gtest/gtest.h>

#include "fendrel/bank/leser.hpp"
#include "bank/hilfen.hpp"

namespace fendrel::bank {
namespace {

using test::d;
using test::dez;
using test::fehler_von;

using util::Decimal;
namespace chr = std::chrono;


// Swaps the first occurrence of alt to derive a variant of a sample statement. A pattern that is
// not found is recorded as a failure, because the test would otherwise run on the unchanged
// sample. It uses EXPECT because gtest's ASSERT macros need a function returning void, and the
// second check keeps replace from throwing on npos.
std::string ersetze(std::string s, const std::string& alt, const std::string& neu) {
  const auto p = s.find(alt);
  EXPECT_NE(p, std::string::npos) << alt;
  if (p != std::string::npos) s.replace(p, alt.size(), neu);
  return s;
}

// ---------------------------------------------------------------- ING transaction list

const std::string UMSATZANZEIGE =
    "Umsatzanzeige\n"
    "ING-DiBa AG\n"
    "IBAN DE12 5001 0517 0123 4567 89\n"
    "Buchung\nValuta\nAuftraggeber/Empfänger\nBuchungstext\nVerwendungszweck\nSaldo\nBetrag\n"
    "  02.01.2024  \n"
    "02.01.2024\n"
    "Stadtwerke Musterstadt\n"
    "Lastschrift\n"
    "Abschlag Januar\n"
    "\n"
    "Kundennr 123\n"
    "950,00 € -50,00 €\n"
    "03.01.2024\n"
    "03.01.2024\n"
    "Ohne Betragszeile\n"
    "05.01.2024\n"
    "05.01.2024\n"
    "Kunde AG\n"
    "Gutschrift\n"
    "1.200,00 €   250,00 €\n"
    "Seite 1 von 1\n";

TEST(IngUmsatz, BlocksOfCellsWithBalanceChain) {
  // ASSERT stops here when detection fails, since everything after it depends on the reader chosen
  // by the profile.
  ASSERT_EQ(erkenne_profil(UMSATZANZEIGE), "ing_umsatzanzeige");
  const Auszug a = lies_auszug(UMSATZANZEIGE);
  EXPECT_EQ(a.bank, "ING-DiBa AG");
  EXPECT_EQ(a.iban, "DE12500105170123456789");
  // The text has three pairs of date lines. The pair of 3 January is followed by a name but no
  // amounts, and the pair of 5 January opens the next block.
  ASSERT_EQ(a.buchungen.size(), 2u) << "a block without amount line is dropped";
  const Buchung& b = a.buchungen[0];
  EXPECT_EQ(b.buchungsdatum, d(2024, 1, 2));
  EXPECT_EQ(b.valuta, d(2024, 1, 2));
  EXPECT_EQ(b.betrag, dez("-50"));
  // The amount line prints the balance first and the turnover second, so "950,00 € -50,00 €" is a
  // booking of -50 that leaves 950.
  EXPECT_EQ(b.saldo_danach, dez("950"));
  EXPECT_EQ(b.gegenpartei, "Stadtwerke Musterstadt");
  EXPECT_EQ(b.buchungstext, "Lastschrift");
  // The blank line between the two purpose cells does not end the block; both parts are joined
  // with one space.
  EXPECT_EQ(b.zweck, "Abschlag Januar Kundennr 123");
  EXPECT_EQ(a.buchungen[1].betrag, dez("250"));
  // After the counterparty and the posting text this block goes straight to its amounts, so the
  // purpose is absent.
  EXPECT_FALSE(a.buchungen[1].zweck);
  // No opening balance is printed. It is worked back from the first booking: 950 - (-50) = 1000.
  // The chain then runs 950 + 250 = 1200, the closing balance.
  EXPECT_EQ(a.saldo_start, dez("1000"));
  EXPECT_EQ(a.saldo_ende, dez("1200"));
  EXPECT_TRUE(a.saldo_geht_auf());
  EXPECT_EQ(a.von, d(2024, 1, 2));
  EXPECT_EQ(a.bis, d(2024, 1, 5));
}

TEST(IngUmsatz, BalancesThatDoNotChainAreDiscardedWithANote) {
  // The second balance should be 950 + 250 = 1200, so 1.300,00 breaks the chain by 100 while both
  // amounts stay readable. The bookings survive and the balances go, including the first one,
  // which no other line contradicts.
  const Auszug a = lies_auszug(ersetze(UMSATZANZEIGE, "1.200,00 €", "1.300,00 €"));
  ASSERT_EQ(a.buchungen.size(), 2u);
  EXPECT_FALSE(a.saldo_start);
  EXPECT_FALSE(a.saldo_ende);
  EXPECT_FALSE(a.buchungen[0].saldo_danach);
  EXPECT_FALSE(a.saldo_geht_auf()) << "never silently accepted";
  EXPECT_EQ(a.hinweise, std::vector<std::string>{"Die Saldospalte passt nicht zu den Beträgen und wurde verworfen, "
                                                 "der Auszug lässt sich nicht rechnerisch prüfen."});
}

TEST(IngUmsatz, CsvExportWithTheSameTitleIsCsv) {
  // The sample shares the title with the PDF list, names the bank as a counterparty and ends in
  // two bare date lines, like the start of a PDF block.
  const std::string csv =
      "Umsatzanzeige;Datei erstellt am: 05.01.2024 10:00\n"
      "IBAN;DE12 5001 0517 0123 4567 89\n"
      "\n"
      "Buchung;Valuta;Auftraggeber/Empfänger;Buchungstext;Verwendungszweck;Saldo;Währung;Betrag;Währung\n"
      "02.01.2024;02.01.2024;ING-DiBa AG;Entgelt;Kontoführung;945,10;EUR;-4,90;EUR\n"
      "01.01.2024\n"
      "01.01.2024\n";
  // The detector itself has to refuse the text. Checking the chosen profile alone would not show
  // whether it was the detector or the order of the readers that decided.
  EXPECT_FALSE(erkennt_ing_umsatz(csv));
  EXPECT_EQ(erkenne_profil(csv), "csv");
  const Auszug a = lies_auszug(csv);
  // The two trailing date lines carry no columns and add no booking.
  ASSERT_EQ(a.buchungen.size(), 1u);
  EXPECT_EQ(a.buchungen[0].gegenpartei, "ING-DiBa AG");
  EXPECT_EQ(a.buchungen[0].betrag, dez("-4.90"));
  // Worked back from the row: 945.10 - (-4.90) = 950.00.
  EXPECT_EQ(a.saldo_start, dez("950.00"));
  EXPECT_EQ(a.iban, "DE12500105170123456789");
}

// ---------------------------------------------------------------- ING current account

const std::string GIROKONTO =
    "Erika Mustermann\n"
    "Musterweg 1\n"
    "12345 Musterstadt\n"
    "ING-DiBa AG · Theodor-Heuss-Allee 2 · 60486 Frankfurt am Main\n"
    "Girokonto Nummer 5401234567\n"
    "Kontoauszug Januar 2024\n"
    "IBAN DE12 5001 0517 5401 2345 67\n"
    "Buchung Buchung / Verwendungszweck Betrag (EUR)\n"
    "Valuta\n"
    "Alter Saldo 1.000,00 EUR\n"
    "02.01.2024 Lastschrift Stadtwerke Musterstadt -50,00\n"
    "02.01.2024 Abschlag Januar\n"
    "Mandat: M-1\n"
    "Referenz: E2E-55\n"
    "05.01.2024 Gutschrift Kunde AG 250,00\n"
    "04.01.2024 Rechnung 12/2023\n"
    "Kundennummer 77\n"
    "10.01.2024 Lastschrift Telefon GmbH -288,231\n"
    "10.01.2024 Mobilfunk Januar\n"
    "Neuer Saldo 911,77 EUR\n";

// A booking here spans several lines: booking date, posting text, counterparty and amount on the
// first, value date and purpose on the second, then free continuation lines. Labelled lines such
// as "Referenz:" are taken out of the purpose.
TEST(IngGiro, BookingLinesAndContinuationLines) {
  ASSERT_EQ(erkenne_profil(GIROKONTO), "ing_giro");
  const Auszug a = lies_auszug(GIROKONTO);
  EXPECT_EQ(a.bank, "ING-DiBa AG");
  EXPECT_EQ(a.inhaber, "Erika Mustermann");
  EXPECT_EQ(a.kontonummer, "5401234567");
  EXPECT_EQ(a.iban, "DE12500105175401234567");
  EXPECT_EQ(a.saldo_start, dez("1000"));
  EXPECT_EQ(a.saldo_ende, dez("911.77"));
  // The third booking is the one printed as -288,231. It counts here because the balances confirm
  // its repaired value: 1000 - 50 + 250 - 288.23 = 911.77.
  ASSERT_EQ(a.buchungen.size(), 3u);

  const Buchung& b = a.buchungen[0];
  EXPECT_EQ(b.buchungsdatum, d(2024, 1, 2));
  EXPECT_EQ(b.valuta, d(2024, 1, 2));
  EXPECT_EQ(b.betrag, dez("-50"));
  EXPECT_EQ(b.buchungstext, "Lastschrift");
  EXPECT_EQ(b.gegenpartei, "Stadtwerke Musterstadt");
  // Neither the "Mandat:" line nor the "Referenz:" line leaks into the purpose.
  EXPECT_EQ(b.zweck, "Abschlag Januar");
  EXPECT_EQ(b.referenz, "E2E-55");

  // The value date comes from the second line and may lie before the booking date, here 4 January
  // against 5 January.
  EXPECT_EQ(a.buchungen[1].valuta, d(2024, 1, 4));
  EXPECT_EQ(a.buchungen[1].zweck, "Rechnung 12/2023 Kundennummer 77")
      << "the glued line below is no continuation line of this booking";
}

TEST(IngGiro, GluedDigitIsRepairedWhenTheBalanceChainConfirmsIt) {
  const Auszug a = lies_auszug(GIROKONTO);
  ASSERT_EQ(a.buchungen.size(), 3u);
  const Buchung& b = a.buchungen[2];
  // Without this line the bookings reach 1000 - 50 + 250 = 1200, which is 288.23 above the printed
  // closing balance. Cutting -288,231 to two decimals gives exactly that difference, so the line
  // is accepted.
  EXPECT_EQ(b.betrag, dez("-288.23")) << "-288,231 read without the neighbour's digit";
  EXPECT_EQ(b.buchungsdatum, d(2024, 1, 10));
  EXPECT_EQ(b.gegenpartei, "Telefon GmbH");
  EXPECT_TRUE(a.saldo_geht_auf());
  EXPECT_EQ(a.bis, d(2024, 1, 10)) << "the period covers the repaired booking";
  EXPECT_EQ(a.hinweise,
            std::vector<std::string>{
                "1 Zeile(n) mit verklebter Ziffer im Betrag gelesen, die Saldokette bestätigt die Werte."});
}

TEST(IngGiro, GluedLinesThatDoNotExplainTheDifferenceChangeNothing) {
  // With 900,00 as closing balance the gap is 900 - 1200 = -300, but the glued line offers
  // -288.23. A repair that does not close the gap is not applied, so two bookings remain and the
  // note states the gap.
  const Auszug a = lies_auszug(ersetze(GIROKONTO, "Neuer Saldo 911,77", "Neuer Saldo 900,00"));
  EXPECT_EQ(a.buchungen.size(), 2u);
  EXPECT_FALSE(a.saldo_geht_auf());
  EXPECT_EQ(a.hinweise,
            std::vector<std::string>{"Saldo geht nicht auf (-300.00 fehlen); 1 Zeile(n) mit verklebtem Betrag "
                                     "gefunden, aber sie erklären die Differenz nicht."});
}

TEST(IngGiro, DetectorRejectsFeeStatementsAndTextsWithoutBookingLines) {
  // This text names the bank and the account type and has a well-formed booking line, so what sets
  // it apart is the fee statement heading. Adding "Kontoauszug" turns the result round.
  const std::string entgelt =
      "ING-DiBa AG\nEntgeltaufstellung 2024\n02.01.2024 Kontoführung Girokonto -4,90\n";
  EXPECT_FALSE(erkennt_ing_giro(entgelt));
  EXPECT_TRUE(erkennt_ing_giro(entgelt + "Kontoauszug\n"));
  EXPECT_FALSE(erkennt_ing_giro("Girokonto\n02.01.2024 -4,90\n")) << "no booking text";
  // An amount needs two decimals, and thousands need their dot: 1234,90 fails below while 1.234,90
  // passes. Surplus digits after the decimals are tolerated, so that a statement with glued
  // amounts is still recognised.
  EXPECT_FALSE(erkennt_ing_giro("Girokonto\n02.01.2024 Entgelt -4,9\n"));
  EXPECT_FALSE(erkennt_ing_giro("Girokonto\n02.01.2024 Entgelt 1234,90\n"));
  EXPECT_TRUE(erkennt_ing_giro("Girokonto\n02.01.2024 Entgelt 1.234,90\n"));
  EXPECT_TRUE(erkennt_ing_giro("Girokonto\n 02.01.2024\tEntgelt\t-4,9012 \n")) << "glued";
  EXPECT_FALSE(erkennt_ing_giro("Sparkasse\n02.01.2024 Entgelt -4,90\n"));
}

// ---------------------------------------------------------------- Eurobank Cyprus

const std::string EUROBANK =
    "EUROBANK CYPRUS LTD\n"
    "STATEMENT OF ACCOUNT\n"
    "JOHN PAPADOPOULOS CURRENT ACCOUNT\n"
    "IBAN CY17 0020 0128 0000 0012 0052 7600\n"
    "Statement date 31/03/2024\n"
    "DATE DESCRIPTION DEBIT CREDIT BALANCE\n"
    "01/03 BALANCE B/F 1.000,00\n"
    "05/03 CARD PURCHASE 050324\n"
    "ALPHAMEGA NICOSIA 45,50 954,50\n"
    "10/03 SALARY 1.954,50\n"
    "ACME LTD 1.000,00\n"
    "2/3\n"
    "stray line after the page number\n"
    "15/03 TRANSFER 900,00 1.054,50\n"
    "BALANCE C/F 1.054,50\n";

TEST(EurobankCy, DayBlocksPairedAgainstTheBalance) {
  // Day blocks print day and month without a year, so the year has to come from the statement
  // date. The period starts at the brought-forward line and ends at the statement date.
  ASSERT_EQ(erkenne_profil(EUROBANK), "eurobank_cy");
  const Auszug a = lies_auszug(EUROBANK);
  EXPECT_EQ(a.bank, "Eurobank Cyprus");
  EXPECT_EQ(a.inhaber, "JOHN PAPADOPOULOS");
  EXPECT_EQ(a.iban, "CY17002001280000001200527600");
  EXPECT_EQ(a.saldo_start, dez("1000"));
  EXPECT_EQ(a.saldo_ende, dez("1054.50"));
  EXPECT_EQ(a.von, d(2024, 3, 1));
  EXPECT_EQ(a.bis, d(2024, 3, 31));
  ASSERT_EQ(a.buchungen.size(), 3u);
  EXPECT_TRUE(a.saldo_geht_auf());
  EXPECT_TRUE(a.hinweise.empty());

  const Buchung& karte = a.buchungen[0];
  EXPECT_EQ(karte.buchungsdatum, d(2024, 3, 5));
  EXPECT_EQ(karte.betrag, dez("-45.50"));
  EXPECT_EQ(karte.saldo_danach, dez("954.50"));
  EXPECT_EQ(karte.buchungstext, "CARD PURCHASE") << "six-digit numbers are dropped";
  EXPECT_EQ(karte.gegenpartei, "ALPHAMEGA NICOSIA");
  // Block two prints 1.954,50 before 1.000,00. From the previous balance 954.50 the pairing 954.50
  // + 1000 = 1954.50 fits, which settles both the roles of the two numbers and the sign.
  EXPECT_EQ(a.buchungen[1].betrag, dez("1000")) << "balance before turnover";
  EXPECT_EQ(a.buchungen[1].gegenpartei, "ACME LTD");
  EXPECT_EQ(a.buchungen[2].betrag, dez("-900")) << "the page line closed the block, the stray line is dropped";
  EXPECT_EQ(a.buchungen[2].gegenpartei, std::nullopt);
}

TEST(EurobankCy, ColumnOrderOfADebitDoesNotMatter) {
  // Balance before turnover on money going out: both pairings fit 1.000,00,
  // the next block decides.
  const Auszug a = lies_auszug(ersetze(EUROBANK, "ALPHAMEGA NICOSIA 45,50 954,50", "ALPHAMEGA NICOSIA 954,50 45,50"));
  ASSERT_EQ(a.buchungen.size(), 3u);
  EXPECT_EQ(a.buchungen[0].betrag, dez("-45.50"));
  EXPECT_EQ(a.buchungen[0].saldo_danach, dez("954.50"));
  EXPECT_TRUE(a.saldo_geht_auf());

  // The last block is decided by the carried-forward balance.
  const Auszug b = lies_auszug(ersetze(EUROBANK, "900,00 1.054,50", "1.054,50 900,00"));
  ASSERT_EQ(b.buchungen.size(), 3u);
  EXPECT_EQ(b.buchungen[2].betrag, dez("-900"));
  EXPECT_TRUE(b.saldo_geht_auf());
}

TEST(EurobankCy, NotesForWhatTheChainCannotConfirm) {
  // There is no brought-forward line, so the first block cannot be given a sign and serves as the
  // starting point, 500. Then 500 - 10 = 490 fits, while 490 - 7 = 483 does not match 480. A
  // rejected block does not move the balance on: the last one is checked against 490, and 490 - 30
  // = 460 fits.
  const std::string text =
      "EUROBANK CYPRUS LTD\n"
      "MARIA GEORGIOU\n"
      "Statement date 30/04/2024\n"
      "02/04 PAYMENT 100,00 500,00\n"
      "03/04 PURCHASE 10,00 490,00\n"
      "04/04 FEE 7,00 480,00\n"
      "05/04 SINGLE 5,00\n"
      "06/04 PURCHASE 30,00 460,00\n";
  const Auszug a = lies_eurobank_cy(text);
  EXPECT_EQ(a.inhaber, "MARIA GEORGIOU");
  ASSERT_EQ(a.buchungen.size(), 2u);
  EXPECT_EQ(a.buchungen[0].betrag, dez("-10"));
  EXPECT_EQ(a.buchungen[1].betrag, dez("-30"));
  EXPECT_FALSE(a.saldo_start);
  // Without a carried-forward line the end is the balance of the last accepted booking. That
  // proves less than a printed total, hence the last note.
  EXPECT_EQ(a.saldo_ende, dez("460"));
  EXPECT_EQ(a.hinweise, (std::vector<std::string>{
                            "2024-04-02: erster Saldo unbekannt, Zeile übersprungen",
                            "2024-04-04: FEE: Saldosprung passt nicht zum Betrag",
                            "2024-04-05: SINGLE: Saldosprung passt nicht zum Betrag",
                            "Endsaldo nur aus der letzten Buchung, kein Übertrag am Fuß",
                        }));
}

TEST(EurobankCy, DetectorNeedsOriginAndDayBlocksWithTwoAmounts) {
  EXPECT_TRUE(erkennt_eurobank_cy(EUROBANK));
  // Both signs of origin are replaced, the name and the country code of the IBAN, while the day
  // blocks stay intact.
  EXPECT_FALSE(erkennt_eurobank_cy(ersetze(ersetze(EUROBANK, "CYPRUS", "HELLAS"), "CY17", "GR17")));
  // Blocks A and D hold two amounts, B holds one, C and E none. Two of five is too few; adding F
  // makes it three of six, which is enough.
  const std::string wenig = "CYPRUS\n01/03 A 1,00 2,00\n02/03 B 3,00\n03/03 C\n04/03 D 4,00 5,00\n05/03 E\n";
  EXPECT_FALSE(erkennt_eurobank_cy(wenig)) << "two of five blocks carry two amounts";
  EXPECT_TRUE(erkennt_eurobank_cy(wenig + "06/03 F 1,00 1,00\n"));
}

TEST(EurobankCy, BlocksAndHolder) {
  // A block opens with a valid day and month followed by text. Day 32 and month 13 are ordinary
  // continuation lines, and a full date opens nothing. TOTALS and the carried-forward line close
  // the block, whatever their spacing or letter case, and text after that is dropped until the
  // next block opens.
  const auto bloecke = cy_bloecke(
      "x\n01/02/2024 no block\n31/12 A\n32/12 no block\n 12/13 no block\nweiter\nTOTALS 5,00\nnach Summe\n"
      "05/01 B\n1,00\nBalance carried   forward 9,00\n");
  ASSERT_EQ(bloecke.size(), 2u);
  EXPECT_EQ(bloecke[0].schluessel, "31/12");
  EXPECT_EQ(bloecke[0].zeilen, (std::vector<std::string>{"A", "32/12 no block", "12/13 no block", "weiter"}));
  EXPECT_EQ(bloecke[1].zeilen, (std::vector<std::string>{"B", "1,00"}));
  EXPECT_TRUE(cy_bloecke("31/12 A\n05/01\nB\n").size() == 1) << "05/01 alone is a page number";
  EXPECT_EQ(cy_uebertrag("BALANCE C/F\n\n 1.234,56 \n"), dez("1234.56")) << "wrapped onto the next line";
  // The amount and the six-digit number vanish from the first line while its full date stays. The
  // second line has no letters and contributes nothing.
  EXPECT_EQ(cy_text({"12/05/2024 123456 POS 1,00 @ -", "4711 / 08.15"}), "12/05/2024 POS @ -");
  // The account type may stand before the name, as here, or after it, as in the sample statement;
  // it is cut off in both cases.
  EXPECT_EQ(cy_inhaber("STATEMENT\nSAVINGS ACCOUNT NIKOS & SONS LTD\n"), "NIKOS & SONS LTD");
  EXPECT_EQ(cy_inhaber("Page 1\nCOFFEE\nAB\nANNA O'BRIEN-SMITH\n"), "ANNA O'BRIEN-SMITH");
  EXPECT_FALSE(cy_inhaber("STATEMENT OF ACCOUNT\nlower case name\n"));
}

}  // namespace
}  // namespace fendrel::bank
