/*
 * Reads CSV bank exports with differing preambles, separators and column names and checks which
 * rows become bookings. The tests enter either through detection and lies_auszug or directly
 * through lies_csv, with a column map where the header names alone are not enough. Rows that do
 * not fit are skipped singly, whereas a missing header, an incomplete map or too many rows ends in
 * a LeseFehler whose text is compared.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fendrel/bank/leser.hpp"
#include "bank/hilfen.hpp"

namespace fendrel::bank {
namespace {

using test::d;
using test::dez;
using test::fehler_von;

using util::Decimal;
namespace chr = std::chrono;



TEST(Csv, PreambleThenHeaderNewestFirstIsReversed) {
  const std::string text =
      "Kontoauszug Export\r\n"
      "Konto;DE89370400440532013000\r\n"
      "Zeitraum;01.01.2024 - 31.01.2024\r\n"
      "\r\n"
      "Buchungstag;Valuta;Verwendungszweck;\"Betrag\";Saldo;Währung;IBAN\r\n"
      "15.01.2024;16.01.2024;\"Miete; Januar\";-500,00;700,00;eur;DE02 1203 0000 0000 2020 51\r\n"
      "14.01.2024;;\"Er sagte \"\"Danke\"\"\";1,234.56;;;\r\n"
      "12.01.2024;;kurz\r\n"
      "10.01.2024;;Gehalt;1.200,00;1.200,00;;\r\n";
  ASSERT_EQ(erkenne_profil(text), "csv");
  const Auszug a = lies_auszug(text);
  EXPECT_EQ(a.profil, "csv");
  EXPECT_EQ(a.iban, "DE89370400440532013000");
  // The dot groups thousands and the comma marks decimals, so 1.200,00 is read, while 1,234.56 is
  // refused and not guessed at.
  ASSERT_EQ(a.buchungen.size(), 2u) << "1,234.56 and a row with too few cells are skipped";
  const Buchung& gehalt = a.buchungen[0];
  EXPECT_EQ(gehalt.buchungsdatum, d(2024, 1, 10));
  EXPECT_EQ(gehalt.betrag, dez("1200"));
  // The currency cell of this row is empty, so EUR is assumed.
  EXPECT_EQ(gehalt.waehrung, "EUR");
  EXPECT_FALSE(gehalt.valuta);
  EXPECT_FALSE(gehalt.gegen_iban);
  const Buchung& miete = a.buchungen[1];
  EXPECT_EQ(miete.zweck, "Miete; Januar") << "quoted delimiter";
  EXPECT_EQ(miete.valuta, d(2024, 1, 16));
  EXPECT_EQ(miete.waehrung, "EUR");
  EXPECT_EQ(miete.gegen_iban, "DE02120300000000202051");
  EXPECT_EQ(miete.saldo_danach, dez("700"));
  // No opening balance stands in the file. It is worked back from the oldest row, 1200 after a
  // booking of 1200, so 0; then 0 + 1200 - 500 = 700. Without reversing the rows first, this would
  // start from the wrong end.
  EXPECT_EQ(a.saldo_start, dez("0"));
  EXPECT_EQ(a.saldo_ende, dez("700"));
  EXPECT_TRUE(a.saldo_geht_auf());
  EXPECT_EQ(a.von, d(2024, 1, 10));
  EXPECT_EQ(a.bis, d(2024, 1, 15));
  EXPECT_EQ(csv_kopfzeile(text), (std::vector<std::string>{"Buchungstag", "Valuta", "Verwendungszweck", "Betrag",
                                                            "Saldo", "Währung", "IBAN"}));
}

TEST(Csv, ColumnMap) {
  // No header at all: with a map the first row of three non-empty cells is the header row.
  const std::string ohne_kopf =
      "01.02.2024,Erste Zeile,\"1.000,00\",X\n"
      "02.02.2024,Zweite,\"-20,00\",Y\n"
      "03.02.2024,Dritte\n";
  // Column numbers count from one, and blanks around them are ignored. The first row is used up as
  // header, so its 1.000,00 is not booked, and the third has too few cells. An unknown field or a
  // column that does not exist is passed over as long as date and amount are found.
  const Auszug a = lies_auszug(ohne_kopf, std::nullopt, {{"buchungsdatum", "1"}, {"betrag", " 3 "}, {"zweck", "2"},
                                                         {"unbekannt", "4"}, {"referenz", "gibt es nicht"}});
  ASSERT_EQ(a.buchungen.size(), 1u);
  EXPECT_EQ(a.buchungen[0].betrag, dez("-20"));
  EXPECT_EQ(a.buchungen[0].zweck, "Zweite");
  EXPECT_FALSE(a.buchungen[0].referenz);

  // Header names in another letter case and quoted.
  const std::string mit_kopf =
      "\"Datum der Buchung\";\"Text\";\"Summe\"\n"
      "05.03.2024;Einkauf;-9,99\n";
  const Auszug b = lies_csv(mit_kopf, {{"buchungsdatum", "DATUM DER BUCHUNG"}, {"betrag", "summe"}, {"zweck", "text"}});
  ASSERT_EQ(b.buchungen.size(), 1u);
  EXPECT_EQ(b.buchungen[0].betrag, dez("-9.99"));
  EXPECT_EQ(b.buchungen[0].zweck, "Einkauf");
  EXPECT_EQ(erkenne_profil(mit_kopf), std::nullopt) << "unknown names need the wizard";

  // Since counting starts at one, "0" names no column and the amount counts as missing.
  EXPECT_EQ(fehler_von([&] { lies_csv(mit_kopf, {{"buchungsdatum", "Datum der Buchung"}, {"betrag", "0"}}); }),
            "Die Spaltenzuordnung braucht mindestens Datum und Betrag.");
  EXPECT_EQ(fehler_von([&] { lies_csv("a;b\n1;2\n", {{"buchungsdatum", "1"}, {"betrag", "2"}}); }),
            "Die CSV hat keine Zeile mit drei Feldern.");
  EXPECT_EQ(fehler_von([&] { lies_csv("Datum;Summe;Text\n"); }), "Keine Kopfzeile mit Datum und Betrag gefunden.");

  // Numbers are accepted and turned into text, entries with null are left out, and JSON that is
  // not an object gives an empty map.
  EXPECT_EQ(spalten_aus_json(util::Json::parse(R"({"buchungsdatum": 1, "betrag": "Summe", "x": null})")),
            (Spaltenzuordnung{{"buchungsdatum", "1"}, {"betrag", "Summe"}}));
  EXPECT_TRUE(spalten_aus_json(util::Json::parse("[1, 2]")).empty());
}

TEST(Csv, TabSeparatedExportsAreRead) {
  const std::string text = "Date\tPayee\tAmount\n2024-01-05\tx\t1,00\n05.01.2024\tShop, Ltd\t-3,50\n";
  ASSERT_EQ(erkenne_profil(text), "csv");
  const Auszug a = lies_auszug(text);
  // The row with the year-first date gives no booking. In the other, the comma in the name must
  // not split the cell, as the tab is the separator.
  ASSERT_EQ(a.buchungen.size(), 1u);
  EXPECT_EQ(a.buchungen[0].gegenpartei, "Shop, Ltd");
  EXPECT_EQ(a.buchungen[0].betrag, dez("-3.50"));
}

TEST(Csv, RowLimitCountsTheHeader) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "100000 bookings: checked in the normal build, only slow under AddressSanitizer";
#endif
  std::string text = "Buchungstag;Verwendungszweck;Betrag\n";
  text.reserve(text.size() + 30 * MAX_BUCHUNGEN);
  for (size_t i = 1; i < MAX_BUCHUNGEN; ++i) text += "01.01.2024;x;1,00\n";
  // The header takes one of the MAX_BUCHUNGEN rows, so one booking fewer fits; the row added next
  // exceeds the limit.
  EXPECT_EQ(lies_auszug(text).buchungen.size(), MAX_BUCHUNGEN - 1);
  text += "01.01.2024;x;1,00\n";
  EXPECT_EQ(fehler_von([&] { lies_csv(text); }), "Die CSV hat mehr als 100000 Zeilen; das ist kein echter Auszug.");
}

TEST(Csv, DetectorLooksAtTheFirstThirtyLines) {
  std::string vorspann;
  for (int i = 0; i < 29; ++i) vorspann += "Zeile " + std::to_string(i) + "\n";
  EXPECT_TRUE(erkennt_csv(vorspann + "Buchungstag;Betrag;Zweck\n"));
  EXPECT_FALSE(erkennt_csv(vorspann + "x\nBuchungstag;Betrag;Zweck\n"));
  EXPECT_FALSE(erkennt_csv("Buchungstag;Betrag\n")) << "three fields";
  EXPECT_TRUE(erkennt_csv("\"Booking Date\", AMOUNT ,x\n"));
  EXPECT_FALSE(erkennt_csv("\"Booking Date\",\" AMOUNT \",x\n")) << "quotes are removed after trimming";
}

}  // namespace
}  // namespace fendrel::bank
