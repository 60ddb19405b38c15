/*
 * Checks the parsing helpers that statement readers rely on, then the choice of a reader and the
 * balance chain. Helpers for amounts, dates and IBANs answer unusable input with an empty
 * optional, while lies_auszug raises an error whose text the tests compare through fehler_von.
 * Most helper tests walk a table of cases and use SCOPED_TRACE to name the input that failed. The
 * chain tests build bookings by hand, because salden_aus_kette changes the statement it is given:
 * it fills in missing balances or erases all of them.
 */
#include "fendrel/bank/leser.hpp"
#include "bank/hilfen.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace fendrel::bank {
namespace {

using test::d;
using test::dez;
using test::fehler_von;

using util::Decimal;
namespace chr = std::chrono;



TEST(Zahl, GermanDisplayAmounts) {
  struct Fall {
    const char* text;
    const char* wert;  // nullptr: absent
  };
  // The comma is the decimal sign. A dot separates thousands when three digits follow, so "1.234"
  // is 1234, and is a decimal point otherwise, as in "12.50" and "1.2345". A comma before a dot,
  // as in "1,234.56", is refused. A trailing minus counts as the sign, and currency marks and
  // no-break spaces are ignored.
  const Fall faelle[] = {
      {"244,00-", "-244.00"},
      {"1.234,56", "1234.56"},
      {"1 234,56", "1234.56"},
      {"-1.234.567,89", "-1234567.89"},
      {"12.50", "12.50"},
      {"1.234", "1234"},
      {"1,234.56", nullptr},
      {"1.234,56 €", "1234.56"},
      {"EUR -5,00", "-5.00"},
      {"\xC2\xA0" "1.000,00\xC2\xA0€", "1000.00"},
      {"+3,1", "3.1"},
      {" 7 ", "7"},
      {"", nullptr},
      {"abc", nullptr},
      {"12,", nullptr},
      {"1e5", nullptr},
      {"1.2345", "1.2345"},
      {"--", nullptr},
      {"99999999999999999999,00", nullptr},  // no amount of a bank statement
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    const auto z = zahl(f.text);
    if (!f.wert) {
      EXPECT_FALSE(z);
    } else {
      ASSERT_TRUE(z);
      // Comparing the text also fixes the number of decimals: "12.50" must not come back as 12.5.
      EXPECT_EQ(z->to_string(), f.wert);
    }
  }
  EXPECT_FALSE(zahl(std::optional<std::string>()));
}

TEST(Zahl, AmountsInsideALine) {
  struct Fall {
    const char* zeile;
    std::vector<std::string> betraege;
  };
  // An amount needs exactly two decimals, so a third digit is cut off and "1,2" is not found. In
  // "1.2345,67" the 1 cannot be a thousands group before four digits, so the match starts after
  // the dot. Of two minus signs the one next to the digits belongs to the amount.
  const Fall faelle[] = {
      {"Miete 1.234,56 EUR -50,00", {"1.234,56", "-50,00"}},
      {"12345,67 und 1.2345,67", {"12345,67", "2345,67"}},
      {"1.234.567,891 x", {"1.234.567,89"}},
      {"ohne Betrag 12.345 und 1,2", {}},
      {"-,50 --3,00", {"-3,00"}},
      {"1.234.", {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.zeile);
    const std::string_view z = f.zeile;
    std::vector<std::string> gefunden;
    // The pairs are half-open offsets into the line, so the length is bis - von.
    for (const auto& [von, bis] : deutsche_betraege(z)) gefunden.emplace_back(z.substr(von, bis - von));
    EXPECT_EQ(gefunden, f.betraege);
  }
  // Long runs of digits and dot groups stay linear.
  EXPECT_TRUE(deutsche_betraege(std::string(200000, '1')).empty());
  std::string gruppen = "1";
  for (int i = 0; i < 50000; ++i) gruppen += ".234";
  EXPECT_TRUE(deutsche_betraege(gruppen).empty());
  // Adding the decimals turns the same 50,001 groups into one amount, which has to come back whole
  // and not in pieces.
  EXPECT_EQ(deutsche_betraege(gruppen + ",00").size(), 1u);
}

TEST(DatumDe, DayMonthYear) {
  struct Fall {
    const char* text;
    std::optional<int> jahr;
    std::optional<Datum> wert;
  };
  // Two-digit years land in the 2000s, three-digit years are taken literally, and dot and slash
  // may be mixed. The separate year helps out when the text has none; the last case shows that a
  // printed year wins over it. Impossible days such as 29.02.2023 give no date.
  const Fall faelle[] = {
      {"31.12.2024", {}, d(2024, 12, 31)},
      {" 1/2/24 ", {}, d(2024, 2, 1)},
      {"01.02/2024", {}, d(2024, 2, 1)},
      {"29.02.2023", {}, {}},
      {"1.1.123", {}, d(123, 1, 1)},
      {"31.12", 2024, d(2024, 12, 31)},
      {"31.12", {}, {}},
      {"01.02.2024x", {}, {}},
      {"001.02.2024", {}, {}},
      {"1.2.12345", {}, {}},
      {"", {}, {}},
      {"31.12.2024", 1999, d(2024, 12, 31)},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text);
    EXPECT_EQ(datum_de(f.text, f.jahr), f.wert);
  }
}

TEST(IbanAus, LabelledThenEarlyThenOnlyOne) {
  // The filler pushes an IBAN out of the early part of the text, where the first unlabelled one
  // wins. Further down an IBAN counts if no different one competes: the same number twice is
  // accepted, two different numbers give nothing. A label beats position, as the first case shows.
  const std::string fern(1300, 'x');
  struct Fall {
    std::string text;
    std::optional<std::string> iban;
  };
  const Fall faelle[] = {
      {"Konto DE02 1203 0000 0000 2020 51\nIBAN: de89 3704 0044 0532 0130 00", "DE89370400440532013000"},
      {"Kontonummer/IBAN DE89370400440532013000", "DE89370400440532013000"},
      {"Account No. AT61 1904 3002 3457 3201", "AT611904300234573201"},
      {"Empfänger DE02120300000000202051 und DE89370400440532013000", "DE02120300000000202051"},
      {fern + " DE89 3704 0044 0532 0130 00 " + fern + " DE89370400440532013000", "DE89370400440532013000"},
      {fern + " DE89370400440532013000 AT611904300234573201", {}},
      {"DE8937040044053201300012345678901234567", {}},
      {"XDE89370400440532013000", {}},
      {"", {}},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.text.substr(0, 80));
    EXPECT_EQ(iban_aus(f.text), f.iban);
  }
}

TEST(TextAusBytes, DecodingFallbacks) {
  // The byte FC cannot stand here in UTF-8, so the whole text is read as Windows-1252, where 80,
  // 84 and 93 are the euro sign and the German quotation marks.
  EXPECT_EQ(text_aus_bytes("M\xFC" "ller \x80 \x84Z\x93"), "Müller € „Z“") << "Windows-1252";
  EXPECT_EQ(text_aus_bytes("\xEF\xBB\xBFM\xC3\xBCller\n"), "Müller\n") << "UTF-8 loses only the mark";
  // 0x81 is undefined in Windows-1252: UTF-8 with replacement characters.
  EXPECT_EQ(text_aus_bytes("a\x81\xC3\xBC"), "a\xEF\xBF\xBDü");
  EXPECT_EQ(text_aus_bytes(""), "");
}

TEST(Registry, DetectionOrderAndErrors) {
  EXPECT_EQ(LESER.size(), 6u);
  EXPECT_FALSE(erkenne_profil("Hallo Welt"));
  EXPECT_EQ(fehler_von([] { lies_auszug("Hallo Welt"); }),
            "Unbekanntes Auszugsformat. Bekannt sind: camt053, mt940, ing_umsatzanzeige, ing_giro, eurobank_cy, csv");
  // An unknown profile name gets the same message as unrecognised text, so the caller sees the
  // valid names.
  EXPECT_EQ(fehler_von([] { lies_auszug("Datum;Betrag", std::string("pdf")); }),
            "Unbekanntes Auszugsformat. Bekannt sind: camt053, mt940, ing_umsatzanzeige, ing_giro, eurobank_cy, csv");

  // A header is enough for detection but not for reading: a statement without bookings is an
  // error, and the message says whether the profile or the caller's column map came up empty.
  const std::string nur_kopf = "Buchungstag;Verwendungszweck;Betrag\n";
  EXPECT_EQ(erkenne_profil(nur_kopf), "csv");
  EXPECT_EQ(fehler_von([&] { lies_auszug(nur_kopf); }), "Profil csv fand keine einzige Buchung.");
  EXPECT_EQ(fehler_von([&] { lies_auszug(nur_kopf, std::nullopt, {{"buchungsdatum", "1"}, {"betrag", "3"}}); }),
            "Die Spaltenzuordnung fand keine einzige Buchung.");

  // A CAMT.053 file that mentions CSV column names is still CAMT.053; its reader ignores a column map.
  const std::string camt =
      "<Document><BkToCstmrStmt><Stmt><Acct><Id><IBAN>DE89370400440532013000</IBAN></Id></Acct>"
      "<Ntry><Amt>2.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-01-02</Dt></BookgDt>"
      "<AddtlNtryInf>Datum;Betrag;Buchungstag</AddtlNtryInf></Ntry></Stmt></BkToCstmrStmt></Document>";
  EXPECT_EQ(erkenne_profil(camt), "camt053");
  const Auszug a = lies_auszug(camt, std::nullopt, {{"buchungsdatum", "1"}, {"betrag", "2"}});
  EXPECT_EQ(a.profil, "camt053");
  // The XML amount is unsigned; DBIT makes it negative.
  EXPECT_EQ(a.buchungen.at(0).betrag, dez("-2"));

  EXPECT_EQ(erkenne_profil(":20:X\n:25:DE89370400440532013000\n:61:240102D1,00NTRF\n"), "mt940");
}

TEST(FeldHinweis, NamesTheMissingFields) {
  EXPECT_FALSE(feld_hinweis("camt053"));
  EXPECT_FALSE(feld_hinweis("mt940"));
  EXPECT_FALSE(feld_hinweis("unbekannt"));
  // One missing field gives a plain sentence; several are joined by commas with "und" before the
  // last, as the next two cases show.
  EXPECT_EQ(feld_hinweis("csv"),
            "Dieser Auszug nennt kein Stornokennzeichen; die Zuordnung stützt sich stärker auf die übrigen Merkmale.");
  EXPECT_EQ(feld_hinweis("ing_giro"),
            "Dieser Auszug nennt keine IBAN der Gegenpartei, keine Währung und kein Stornokennzeichen; die Zuordnung "
            "stützt sich stärker auf die übrigen Merkmale.");
  EXPECT_EQ(feld_hinweis("eurobank_cy"),
            "Dieser Auszug nennt keine IBAN der Gegenpartei, keinen Verwendungszweck, keine Referenz, kein "
            "Valutadatum, keine Währung und kein Stornokennzeichen; die Zuordnung stützt sich stärker auf die übrigen "
            "Merkmale.");
}

// Makes a booking in January 2024. A null saldo leaves the balance absent, which is different from
// a balance of zero.
Buchung mit_saldo(int tag, const char* betrag, const char* saldo) {
  Buchung b;
  b.buchungsdatum = d(2024, 1, static_cast<unsigned>(tag));
  b.betrag = dez(betrag);
  if (saldo) b.saldo_danach = dez(saldo);
  return b;
}

TEST(Saldenkette, ConsistentChainGivesBalancesBrokenChainIsDiscarded) {
  Auszug a;
  a.buchungen = {mit_saldo(3, "-10.00", "90.00"), mit_saldo(4, "5.00", nullptr), mit_saldo(5, "20.00", "110.02")};
  // Only bookings that carry a balance form the chain: 90.00 + 20 = 110.00, within 0.02 of 110.02.
  salden_aus_kette(a);
  // Worked back from the first balance: 90.00 - (-10.00) = 100. The end is the last printed
  // balance, 110.02, not the computed 110.00.
  EXPECT_EQ(a.saldo_start, dez("100"));
  EXPECT_EQ(a.saldo_ende, dez("110.02"));
  EXPECT_EQ(a.von, d(2024, 1, 3));
  EXPECT_EQ(a.bis, d(2024, 1, 5));
  EXPECT_TRUE(a.hinweise.empty());

  Auszug b;
  b.buchungen = {mit_saldo(3, "-10.00", "90.00"), mit_saldo(5, "20.00", "110.03")};
  // This has to run before salden_aus_kette, which erases the balances being checked. The gap is
  // 110.03 - 110.00 = 0.03, just over the tolerance.
  EXPECT_FALSE(kette_ist_stimmig(b.buchungen));
  salden_aus_kette(b);
  EXPECT_FALSE(b.saldo_start);
  EXPECT_FALSE(b.saldo_ende);
  EXPECT_FALSE(b.buchungen[0].saldo_danach);
  EXPECT_FALSE(b.buchungen[1].saldo_danach);
  EXPECT_FALSE(b.saldo_geht_auf());
  EXPECT_EQ(b.hinweise, std::vector<std::string>{"Die Saldospalte passt nicht zu den Beträgen und wurde verworfen, "
                                                 "der Auszug lässt sich nicht rechnerisch prüfen."});

  // Printed balances are kept; only missing ones are derived.
  Auszug c;
  // The chain alone would give 90 + 10 = 100, so the 1 shows that the existing value was left
  // alone.
  c.saldo_start = dez("1");
  c.buchungen = {mit_saldo(3, "-10.00", "90.00")};
  salden_aus_kette(c);
  EXPECT_EQ(c.saldo_start, dez("1"));
  EXPECT_EQ(c.saldo_ende, dez("90"));
}

}  // namespace
}  // namespace fendrel::bank
