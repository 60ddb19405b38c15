/*
 * Checks how text features decide the type of a document. A text is scored against a catalogue of
 * patterns, the points give a verdict, and the decision weighs that verdict against the model's
 * answer and a type learned for the supplier. The first tests work on plain strings; the last one
 * stores corrections in a database and follows them through the lookup of the supplier to the step
 * the pipeline uses.
 */
#include "fendrel/intake/belegmerkmale.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/config.hpp"
#include "fendrel/run/pipeline.hpp"
#include "fendrel/util/regex.hpp"

namespace bm = fendrel::belegmerkmale;

TEST(Belegmerkmale, EveryFeatureMatchesItsSample) {
  for (const auto& m : bm::katalog()) {
    fendrel::util::Regex re(m.muster, fendrel::util::re_icase | fendrel::util::re_multiline);
    EXPECT_TRUE(re.search(m.beispiel)) << m.schluessel;
  }
  // Pins the size of the catalogue, so adding or removing a feature means changing this number
  // too.
  EXPECT_EQ(bm::katalog().size(), 37u);
}

TEST(Belegmerkmale, CashierReceiptIsTypedAsReceipt) {
  const std::string bon =
      "SUPERMARKT NORD\nMilch 1,19 A\nBrot 2,49 A\nSUMME 3,68\nCashier: 03\n"
      "AID: A0000000041010\nCUSTOMER COPY\n12.03.2025 14:22\n";
  auto b = bm::pruefe(bon);
  EXPECT_EQ(b.bon, 9);  // cashier 2, aid 2, copy 2, tax classes 2, date and time 1
  EXPECT_EQ(b.urteil(), "bon_klar");
  // A clear receipt overrides each of these model answers and raises no reason for review, even
  // against "invoice".
  for (const char* modell : {"invoice", "other", "expense"}) {
    auto e = bm::entscheide(b, modell, std::nullopt);
    EXPECT_EQ(e.doc_type, "receipt");
    EXPECT_EQ(e.quelle, "merkmale");
    EXPECT_FALSE(e.pruefgrund);
  }
}

// The rows show the precedence. With 4 receipt points to 1, the text wins over the model, and only
// the contradiction with "invoice" gives a reason for review. Mixed features leave the model's
// answer standing. A clear bank statement beats a learned type, while a text without features lets
// the learned type beat the model.
TEST(Belegmerkmale, VerdictAndDecisionTable) {
  struct Fall {
    const char* text;
    const char* modell;
    std::optional<std::string> gelernt;
    const char* typ;
    const char* quelle;
    std::optional<std::string> grund;
  };
  // 4 receipt points (cashier, copy) and 1 invoice point (invoice no)
  const char* eher = "Cashier: Ann\nCustomer copy\nInvoice no 5\n";
  const char* gemischt = "Cashier: Ann\nCustomer copy\nAID A000001\nIBAN\nDue date 1.2.\n";
  const Fall faelle[] = {
      {eher, "invoice", std::nullopt, "receipt", "merkmale", "bon_oder_rechnung"},
      {eher, "other", std::nullopt, "receipt", "merkmale", std::nullopt},
      {gemischt, "invoice", std::nullopt, "invoice", "modell", std::nullopt},
      {"Kontoauszug\nAlter Saldo 1,00\nValuta 01.02.\n", "invoice", "receipt", "bank_statement", "merkmale", std::nullopt},
      {"Hallo\n", "invoice", "receipt", "receipt", "haendler", std::nullopt},
  };
  for (const auto& f : faelle) {
    auto e = bm::entscheide(bm::pruefe(f.text), f.modell, f.gelernt);
    EXPECT_EQ(e.doc_type, f.typ) << f.text;
    EXPECT_EQ(e.quelle, f.quelle) << f.text;
    EXPECT_EQ(e.pruefgrund, f.grund) << f.text;
  }
}

TEST(Belegmerkmale, LookAlikesAndShortPhoto) {
  // Cyrillic С and Е inside a Latin word
  auto b = bm::pruefe("\xD0\xA1" "ASHI" "\xD0\x95" "R: 4");
  // The literal is split after \xA1 because the following A is a hex digit and would otherwise
  // become part of the escape.
  EXPECT_EQ(b.treffer, std::vector<std::string>{"cashier"});
  // With the flag set, a text of up to 2500 characters earns one receipt point; one character
  // more, or no flag, earns none.
  EXPECT_EQ(bm::pruefe(std::string(2500, 'x'), true).bon, 1);
  EXPECT_EQ(bm::pruefe(std::string(2501, 'x'), true).bon, 0);
  EXPECT_EQ(bm::pruefe(std::string(100, 'x'), false).bon, 0);
}

TEST(Belegmerkmale, LearnedType) {
  EXPECT_EQ(bm::gelernter_typ({"RECEIPT", "RECEIPT"}), "receipt");
  // Two against one is not enough: a single differing type prevents learning. Outgoing and
  // unresolved invoices, however, both count as "invoice" and agree.
  EXPECT_EQ(bm::gelernter_typ({"RECEIPT", "RECEIPT", "INCOMING_INVOICE"}), std::nullopt);
  EXPECT_EQ(bm::gelernter_typ({"OUTGOING_INVOICE", "INVOICE_UNRESOLVED"}), "invoice");
  EXPECT_EQ(bm::gelernter_typ({"EXPENSE"}), std::nullopt);
  EXPECT_EQ(bm::gelernter_typ({}), std::nullopt);
}

namespace {

class Haendler : public fendrel::db::testing::RepoTest {
 protected:
  // A document of the supplier whose type a person corrected.
  void korrigiert(const std::string& name, const std::string& lieferant, const std::string& typ) {
    const auto id = mit_extraktion(name, extraktion(lieferant));
    fendrel::db::upsert_correction(conn, id, "document_type", typ, std::string("INCOMING_INVOICE"));
    conn.commit();
  }
};

TEST_F(Haendler, LearnedTypeOfTheSupplierNamedInTheText) {
  // The text also contains an IBAN and "fällig", which point to an invoice, so the receipt below
  // comes from the learned type.
  const std::string bon = "Backstube Korn\nHauptstr. 3\nBrezel 1,20\nSumme 1,20\nIBAN DE02120300000000202051 fällig";
  auto nie_eigen = [](const std::string&) { return false; };
  EXPECT_EQ(bm::haendler_einstufung(conn, bon, nie_eigen), std::nullopt);
  korrigiert("a.pdf", "Backstube Korn", "RECEIPT");
  korrigiert("b.pdf", "Backstube Korn", "RECEIPT");
  EXPECT_EQ(bm::haendler_einstufung(conn, bon, nie_eigen), "receipt");
  // the own firm is never the supplier whose type is learned
  EXPECT_EQ(bm::haendler_einstufung(conn, bon, [](const std::string& n) { return n == "Backstube Korn"; }),
            std::nullopt);

  // the road's step takes the learned type over the model's verdict
  fendrel::config::Settings s;
  auto entscheid = bm::schritt(conn, s, bon, false, "invoice");
  ASSERT_TRUE(entscheid);
  EXPECT_EQ(entscheid->first, "receipt");

  // typed once more as an invoice: the supplier issues both and nothing is learned
  korrigiert("c.pdf", "Backstube Korn", "INCOMING_INVOICE");
  EXPECT_EQ(bm::haendler_einstufung(conn, bon, nie_eigen), std::nullopt);
}

}  // namespace
