// Near duplicates: the same invoice or receipt scanned twice.
#include "fendrel/intake/dedup.hpp"

#include <gtest/gtest.h>

#include "support/korrektur_fixture.hpp"

namespace fendrel::dedup {
namespace {

using test::KorrekturTest;

// Both spellings of the number must end in the same key, re2023001, since the invoice cases in
// DuplicateRules rest on it. Umlauts are dropped and not rewritten as ae, so a key is good for
// comparing but not for showing.
TEST(Dedup, NamesAndNumbersAreComparedSquashed) {
  EXPECT_EQ(normalisieren("RE-2023-001"), "re2023001");
  EXPECT_EQ(normalisieren("re 2023 001"), "re2023001");
  EXPECT_EQ(normalisieren("Bäckerei Groß"), "bckereigross");  // ä goes, ß folds to ss
  // A side without any number gives 0.0, and so do two empty texts. Missing numbers therefore
  // never count as agreement.
  EXPECT_DOUBLE_EQ(zahlen_aehnlichkeit("Summe 12,50", "kein Betrag"), 0.0);
  EXPECT_DOUBLE_EQ(zahlen_aehnlichkeit("", ""), 0.0);
}

// The two receipts agree in shop, branch, day and total. They differ in time (08:15 and 17:42),
// receipt number, till and item, so the text has to tell them apart.
const char* BON = "Bäckerei Sonne\nFiliale 12\n05.03.2024 08:15\nBon 4711 Kasse 2\nBrötchen 4,50\nSumme 4,50";
const char* ANDERER_BON =
    "Bäckerei Sonne\nFiliale 12\n05.03.2024 17:42\nBon 5230 Kasse 1\nBrezel 4,50\nSumme 4,50";

// The fields are the same for both receipt texts and no invoice number is set. A null supplier
// stands for a receipt whose shop was not read.
models::Extraction bon(const std::optional<std::string>& supplier = "Bäckerei Sonne") {
  models::Extraction e;
  e.document_type = models::DocumentType::RECEIPT;
  e.supplier = supplier;
  e.document_date = models::parse_iso_date("2024-03-05");
  e.gross_amount = util::Decimal::from_string("4.50");
  return e;
}

// neu and text go to find_duplicate_of as they stand; duplikat says only whether a hit is
// expected, not which document it is.
struct Fall {
  const char* name;
  models::Extraction neu;
  const char* text;
  bool duplikat;
};

TEST_F(KorrekturTest, DuplicateRules) {
  auto rechnung_a = beleg("rechnung.pdf", "Muster GmbH Rechnung RE-2023-001 Gesamt 119,00");
  speichern(rechnung_a, rechnung("Muster GmbH", "RE-2023-001"));
  auto bon_a = beleg("bon.jpg", BON);
  speichern(bon_a, bon());

  // The supplier is written "MUSTER gmbh" against the stored "Muster GmbH", so a hit also shows
  // that case does not matter in the name.
  auto mit_nummer = [](const char* nummer, const char* brutto) {
    auto e = rechnung("MUSTER gmbh", std::string(nummer));
    e.gross_amount = util::Decimal::from_string(brutto);
    return e;
  };
  auto anderes_datum = bon();
  anderes_datum.document_date = models::parse_iso_date("2024-03-06");
  // The invoice cases pass an empty text, so their result cannot come from comparing texts.
  // RE-2023-002 is refused although the supplier agrees: a different number outweighs an equal
  // amount.
  const std::vector<Fall> faelle = {
      {"same number written otherwise", mit_nummer("re 2023 001", "119.00"), "", true},
      {"other number, same amount", mit_nummer("RE-2023-002", "119.00"), "", false},
      {"second scan of the receipt", bon(), BON, true},
      {"another purchase, same shop, day and amount", bon(), ANDERER_BON, false},
      {"receipt of another day", anderes_datum, BON, false},
      {"no supplier", bon(std::nullopt), BON, false},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    // The new document is registered but its extraction is not saved; the search gets it as an
    // argument.
    auto id = beleg(std::string(f.name) + ".pdf", f.text);
    auto gefunden = find_duplicate_of(conn, id, f.neu, f.text);
    EXPECT_EQ(gefunden.has_value(), f.duplikat);
    if (f.duplikat) {
      EXPECT_TRUE(*gefunden == rechnung_a || *gefunden == bon_a);
    }
  }
}

TEST_F(KorrekturTest, TrashedAndMarkedDocumentsAreNoCandidatesAndTheEarliestWins) {
  auto erster = beleg("a.pdf", "x");
  auto zweiter = beleg("b.pdf", "x");
  // The later document is saved first, so the hit on erster below cannot come from the order in
  // which the extractions were saved.
  speichern(zweiter, rechnung());
  speichern(erster, rechnung());
  auto neu = beleg("c.pdf", "x");
  EXPECT_EQ(find_duplicate_of(conn, neu, rechnung(), "x"), erster);

  db::soft_delete(conn, {erster});
  EXPECT_EQ(find_duplicate_of(conn, neu, rechnung(), "x"), zweiter);
  // With erster in the trash and zweiter marked, no candidate is left, even though the document
  // that zweiter points to is itself trashed.
  db::set_duplicate(conn, zweiter, erster);
  conn.commit();
  EXPECT_FALSE(find_duplicate_of(conn, neu, rechnung(), "x"));
}

using test::StrasseTest;

TEST_F(StrasseTest, InvoiceScannedTwiceIsMarkedAsNearDuplicate) {
  // The values agree with the page text below and with each other: 100,00 + 19,00 = 119,00. Fields
  // the page does not show are null.
  antworten({{"document_date", "05.03.2024"}, {"invoice_number", "RE-2024-007"}, {"supplier", "Muster GmbH"},
             {"customer", "Anna Beispiel"}, {"description", "Beratung"}, {"net_amount", "100,00"},
             {"vat_amount", "19,00"}, {"gross_amount", "119,00"}, {"vat_rate", "19%"}, {"currency", "EUR"},
             {"payment_due_date", nullptr}, {"payment_date", nullptr}, {"iban", nullptr}, {"tax_number", nullptr},
             {"company_registration_number", nullptr}, {"country", "DE"}, {"line_items", util::Json::array()}});
  for (const char* scan : {"a_scan.pdf", "b_scan.pdf"}) {
    // Two scans differ in their bytes (here: the scanner's footer), so intake keeps both.
    test::pdf_mit_text(quelle / scan, {{"Muster GmbH, Hauptstraße 1, 10115 Berlin", "Rechnung Nr. RE-2024-007",
                                        "Rechnungsdatum: 05.03.2024", "Nettobetrag 100,00 EUR",
                                        "USt 19% 19,00 EUR", "Gesamtbetrag 119,00 EUR", std::string("Scan ") + scan}});
  }
  auto summary = lauf();
  // Both files count as new, so the link checked below comes from the comparison of their contents
  // as invoices, not from equal bytes.
  EXPECT_EQ(summary.scanned_new, 2);
  auto a = dokument("a_scan.pdf");
  auto b = dokument("b_scan.pdf");
  EXPECT_TRUE(a["duplicate_of"].is_null());
  EXPECT_EQ(b["duplicate_of"].as_int(), a["id"].as_int());
  EXPECT_EQ(b["status"].as_text(), "NEEDS_REVIEW");
  EXPECT_NE(b["review_reasons"].as_text().find("probable_duplicate"), std::string::npos);

  // Re-evaluating marks nothing anew.
  conn->execute("UPDATE documents SET duplicate_of = NULL WHERE id = ?", {b["id"]});
  conn->commit();
  // Both documents still hold the same invoice, so a new search would hit again. NULL afterwards
  // shows that a removed mark stays removed.
  lauf(true);
  EXPECT_TRUE(dokument("b_scan.pdf")["duplicate_of"].is_null());
}

}  // namespace
}  // namespace fendrel::dedup
