/*
 * Fixes the hash that identifies a booking, the balance check and period of a statement, and the
 * conversion of ISO dates. The hash tests start from one sample booking, change copies of it and
 * compare the results, which shows what belongs to the key and what does not. Equal rows get their
 * numbers in zeilen_hashes, which looks at the whole list, whereas hash sees a single row. Two
 * literal hash values tie the format down.
 */
#include "fendrel/bank/modelle.hpp"
#include "bank/hilfen.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fendrel::bank {
namespace {

using test::d;
using test::dez;
using test::fehler_von;

using util::Decimal;
namespace chr = std::chrono;

constexpr const char* IBAN = "DE89370400440532013000";


// It has no balance, so two copies hash alike, which the duplicate tests rely on. The amount is
// written with one decimal although the hash uses -12.50.
Buchung beispiel() {
  Buchung b;
  b.buchungsdatum = d(2024, 3, 5);
  b.betrag = dez("-12.5");
  b.gegenpartei = "Müller GmbH & Co.";
  b.zweck = "Rechnung Nr. 4711, März";
  return b;
}

TEST(Buchung, HashMatchesFixedVectors) {
  // sha256("DE89...|2024-03-05|-12.50|mllergmbhco|rechnungnr4711mrz|")[:32]:
  // umlauts are dropped, not transliterated; no balance gives an empty last part.
  EXPECT_EQ(beispiel().hash(IBAN), "a90aaca5702e29f3542c048d1deb8393");

  Buchung b;
  b.buchungsdatum = d(2024, 3, 5);
  // The tie goes to the even digit 6; rounding half up would give 1234.57 and another hash.
  b.betrag = dez("1234.565");  // half to even: 1234.56
  b.gegenpartei = "A";
  b.zweck = "b";
  b.saldo_danach = dez("100");
  EXPECT_EQ(b.hash(IBAN), "d6f62e7228e6d0a76e3bb13dff57c14e");
}

TEST(Buchung, EqualLinesOfOneStatementGetOccurrenceNumbers) {
  Buchung anders = beispiel();
  anders.betrag = dez("-1");
  // The three equal rows are split by a different one, so the count has to run over the whole list
  // and not just over neighbours. The second equal row gets number 2, the third number 3.
  const std::vector<Buchung> zeilen = {beispiel(), anders, beispiel(), beispiel()};
  const auto h = zeilen_hashes(zeilen, IBAN);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0], beispiel().hash(IBAN)) << "a first occurrence keeps the plain row hash";
  EXPECT_EQ(h[1], anders.hash(IBAN));
  EXPECT_EQ(h[2], beispiel().hash(IBAN, 2));
  EXPECT_EQ(h[3], beispiel().hash(IBAN, 3));
  EXPECT_EQ(std::set<std::string>(h.begin(), h.end()).size(), 4u);
  EXPECT_EQ(zeilen_hashes(zeilen, IBAN), h) << "the same statement gives the same keys again";
}

TEST(Buchung, HashIgnoresWhatDoesNotIdentifyTheLine) {
  const std::string basis = beispiel().hash(IBAN);

  Buchung b = beispiel();
  // The umlaut drops out in either case, so both spellings of the purpose shrink to
  // rechnungnr4711mrz.
  b.zweck = "RECHNUNG nr 4711 -- märz!";
  b.gegenpartei = "  MÜLLER gmbh  & co ";
  EXPECT_EQ(b.hash(IBAN), basis) << "spaces, punctuation and letter case";

  b = beispiel();
  b.valuta = d(2024, 3, 4);
  b.referenz = "E2E-1";
  b.gegen_iban = "DE02120300000000202051";
  b.buchungstext = "Lastschrift";
  b.waehrung = "USD";
  b.storno = true;
  EXPECT_EQ(b.hash(IBAN), basis) << "value date, reference, IBAN, posting text, currency, reversal";

  // Only the first 120 normalised purpose and 60 counterparty characters count.
  Buchung lang = beispiel();
  lang.zweck = std::string(120, 'x') + "anfang";
  lang.gegenpartei = std::string(60, 'y') + "eins";
  Buchung lang2 = lang;
  lang2.zweck = std::string(120, 'x') + "anders";
  lang2.gegenpartei = std::string(60, 'y') + "zwei";
  EXPECT_EQ(lang.hash(IBAN), lang2.hash(IBAN));
  // The change now sits at character 120, the last one that counts. The counterparties still
  // differ after character 60, which has no effect.
  lang2.zweck = std::string(119, 'x') + "z";
  EXPECT_NE(lang.hash(IBAN), lang2.hash(IBAN));

  // Equal lines without balance collide; their balances tell them apart.
  Buchung x = beispiel(), y = beispiel();
  EXPECT_EQ(x.hash(IBAN), y.hash(IBAN));
  x.saldo_danach = dez("100.00");
  y.saldo_danach = dez("87.50");
  EXPECT_NE(x.hash(IBAN), y.hash(IBAN));

  EXPECT_NE(beispiel().hash("DE02120300000000202051"), basis) << "the account's IBAN is part of the key";
  b = beispiel();
  b.betrag = dez("-12.51");
  EXPECT_NE(b.hash(IBAN), basis);
  EXPECT_EQ(beispiel().hash(IBAN).size(), 32u);
}

TEST(Auszug, BalanceCheckToleranceIsInclusive) {
  struct Fall {
    const char* start;
    const char* ende;
    bool geht_auf;
  };
  // Bookings sum to -12.50 + 100.00 = 87.50.
  const Fall faelle[] = {
      {"100.00", "187.50", true},  {"100.00", "187.52", true},  {"100.00", "187.48", true},
      {"100.00", "187.53", false}, {"100.00", "187.47", false}, {"-50", "37.5", true},
  };
  Auszug a;
  a.buchungen.push_back(beispiel());
  Buchung b = beispiel();
  b.betrag = dez("100.00");
  a.buchungen.push_back(b);
  EXPECT_EQ(a.summe(), dez("87.50"));
  EXPECT_EQ(a.eingang(), dez("100"));
  // Outgoing money keeps its minus sign, so eingang and ausgang add up to summe: 100 - 12.50 =
  // 87.50.
  EXPECT_EQ(a.ausgang(), dez("-12.50"));
  for (const auto& f : faelle) {
    SCOPED_TRACE(std::string(f.start) + " -> " + f.ende);
    a.saldo_start = dez(f.start);
    a.saldo_ende = dez(f.ende);
    EXPECT_EQ(a.saldo_geht_auf(), f.geht_auf);
  }
  a.saldo_start = dez("100.00");
  a.saldo_ende.reset();
  EXPECT_FALSE(a.saldo_geht_auf()) << "a missing balance never verifies";
  a.saldo_start.reset();
  a.saldo_ende = dez("187.50");
  EXPECT_FALSE(a.saldo_geht_auf());

  // Without bookings the sums are zero, not absent.
  Auszug leer;
  EXPECT_EQ(leer.summe(), Decimal(0));
  EXPECT_EQ(leer.ausgang(), Decimal(0));
}

TEST(Auszug, PeriodFromPrintedDatesElseBookings) {
  Auszug a;
  EXPECT_FALSE(a.zeitraum());
  Buchung b1 = beispiel(), b2 = beispiel();
  // The later date comes first, so taking the first and last row would give a reversed period; it
  // has to be the earliest and the latest.
  b1.buchungsdatum = d(2024, 3, 9);
  b2.buchungsdatum = d(2024, 3, 2);
  a.buchungen = {b1, b2};
  EXPECT_EQ(a.zeitraum(), std::make_pair(d(2024, 3, 2), d(2024, 3, 9)));
  // Each end falls back on its own: the printed start is used while the end still comes from the
  // bookings.
  a.von = d(2024, 3, 1);
  EXPECT_EQ(a.zeitraum(), std::make_pair(d(2024, 3, 1), d(2024, 3, 9)));
}

TEST(Datum, IsoTextBothWays) {
  EXPECT_EQ(iso_datum(d(2024, 2, 29)), "2024-02-29");
  EXPECT_EQ(iso_datum_lesen("2024-02-29"), d(2024, 2, 29));
  // Rejected are days and months that do not exist, a month without its leading zero, missing
  // hyphens, trailing characters and empty text.
  for (const char* falsch : {"2023-02-29", "2024-13-01", "2024-1-01", "20240101", "2024-01-01T", ""})
    EXPECT_FALSE(iso_datum_lesen(falsch)) << falsch;
}

}  // namespace
}  // namespace fendrel::bank
