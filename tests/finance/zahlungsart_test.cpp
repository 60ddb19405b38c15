// The payment method read from a document's text.
#include "fendrel/finance/zahlungsart.hpp"

#include <gtest/gtest.h>

namespace fendrel::zahlungsart {
namespace {

TEST(Zahlungsart, WordListsInTheirOrder) {
  struct Fall {
    const char* text;
    const char* typ;
    // A null pointer stands for a document without an IBAN; the loop turns it into std::nullopt.
    const char* iban;
    const char* art;
  };
  // Rows pin precedence as well as single words. The two invoices share one IBAN, yet the direct
  // debit wording wins over the transfer result. The BANK_DOCUMENT row stays "unbekannt" although
  // its text holds card, cash, debit and transfer words, so the type decides there.
  const Fall faelle[] = {
      {"EDEKA\nSumme 12,40\nGegeben 20,00\nRückgeld 7,60", "RECEIPT", nullptr, "bar"},
      {"EDEKA\nSumme 12,40\ngirocard\nRückgeld 0,00", "RECEIPT", nullptr, "karte"},  // card before cash
      {"Bäckerei\n  Karte 23,40 EUR", "RECEIPT", nullptr, "karte"},
      {"Bäckerei\nKarte\nDanke", "RECEIPT", nullptr, "bar"},  // a receipt without card word is cash
      {"Bäckerei\nKarte\nDanke", "OTHER", nullptr, "unbekannt"},
      {"Rechnung 119,00 EUR", "INCOMING_INVOICE", "DE89370400440532013000", "ueberweisung"},
      {"Der Betrag wird per SEPA-Lastschrift eingezogen.", "INCOMING_INVOICE", "DE89370400440532013000",
       "lastschrift"},
      {"girocard Rückgeld SEPA-Lastschrift Überweisung", "BANK_DOCUMENT", nullptr, "unbekannt"},
      {"Zahlungsziel 14 Tage", "OTHER", nullptr, "ueberweisung"},
      {"Visagistin Termin 45,00", "RECEIPT", nullptr, "bar"},  // no word boundary after visa
      {"Bezahlt mit  Karte", "OTHER", nullptr, "karte"},
      {"Zapłacono gotówką", "OTHER", nullptr, "bar"},
      {"Πληρωμή μετρητά", "OTHER", nullptr, "bar"},
      {"Paid with PayPal", "OTHER", nullptr, "karte"},
      {"", "EXPENSE", nullptr, "bar"},
      {"", "OTHER", nullptr, "unbekannt"},
  };
  for (const auto& f : faelle) {
    // EXPECT_EQ doesn't stop the loop, so the trace shows which text a failure belongs to.
    SCOPED_TRACE(f.text);
    // The null check must come first, because building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(erkenne(std::string(f.text), f.typ, f.iban ? std::optional<std::string>(f.iban) : std::nullopt), f.art);
  }
  // Missing text gives a receipt the same cash default as text without a card word.
  EXPECT_EQ(erkenne(std::nullopt, "RECEIPT"), "bar");
}

TEST(Zahlungsart, ValuesAndLabels) {
  EXPECT_TRUE(gueltig("bar"));
  EXPECT_FALSE(gueltig("Bar"));  // values are lower case
  EXPECT_FALSE(gueltig(""));
  EXPECT_EQ(beschriftung("ueberweisung"), "Überweisung");
  // An unknown value gets the same label as a missing one.
  EXPECT_EQ(beschriftung("scheck"), "unbekannt");
  EXPECT_EQ(beschriftung(std::nullopt), "unbekannt");
}

}  // namespace
}  // namespace fendrel::zahlungsart
