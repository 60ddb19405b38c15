// The known-IBAN check of a supplier.
#include "fendrel/finance/bankwechsel.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::bankwechsel {
namespace {

const char* A = "DE89370400440532013000";
const char* B = "DE02120300000000202051";

class Bankwechsel : public db::testing::RepoTest {
 protected:
  std::int64_t beleg(const char* lieferant, const char* iban, const char* status = "PROCESSED",
                     models::DocumentType typ = models::DocumentType::INCOMING_INVOICE) {
    auto e = extraktion(lieferant, "2026-03-0" + std::to_string(++n_ % 9 + 1));
    e.document_type = typ;
    e.iban = iban;
    auto id = mit_extraktion("b" + std::to_string(n_) + ".pdf", e);
    conn.execute("UPDATE documents SET status = ? WHERE id = ?", {status, id});
    return id;
  }
  models::Extraction ex(std::int64_t id) { return *db::get_extraction(conn, id); }
  int n_ = 0;
};

TEST_F(Bankwechsel, SupplierKey) {
  EXPECT_EQ(lieferantenschluessel("Muster GmbH"), lieferantenschluessel("MUSTER-GMBH"));
  EXPECT_NE(lieferantenschluessel("Muster GmbH"), lieferantenschluessel("Muster AG"));
  EXPECT_EQ(lieferantenschluessel("Straße 1"), "strasse1");
  EXPECT_EQ(lieferantenschluessel("Ωμέγα"), "");
}

TEST_F(Bankwechsel, ANewIbanIsFlaggedOnlyAgainstProcessedOrConfirmedOnes) {
  auto erste = beleg("Muster GmbH", A, "NEEDS_REVIEW");
  EXPECT_TRUE(pruefe(conn, erste, ex(erste)).empty());  // the first invoice of a supplier
  auto zweite = beleg("MUSTER-GMBH", B);
  EXPECT_TRUE(pruefe(conn, zweite, ex(zweite)).empty());  // the first is still under review
  conn.execute("UPDATE documents SET status = 'PROCESSED' WHERE id = ?", {erste});
  EXPECT_EQ(pruefe(conn, zweite, ex(zweite)), (std::vector<std::string>{A}));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM verbund_journal WHERE feld = 'iban_geaendert'").as_int(), 1);
  // check digits that fail are another reason's business; another supplier is another key
  auto falsch = beleg("Muster GmbH", "DE89370400440532013001");
  EXPECT_TRUE(pruefe(conn, falsch, ex(falsch)).empty());
  auto ag = beleg("Muster AG", B);
  EXPECT_TRUE(pruefe(conn, ag, ex(ag)).empty());
  // a receipt of the supplier vouches for its IBAN once processed
  beleg("Muster GmbH", B, "PROCESSED", models::DocumentType::RECEIPT);
  EXPECT_TRUE(pruefe(conn, zweite, ex(zweite)).empty());
}

TEST_F(Bankwechsel, ConfirmingClearsTheReasonAndKeepsTheOthers) {
  beleg("Muster GmbH", A);
  auto neu = beleg("Muster GmbH", B);
  db::set_status(conn, neu, models::DocumentStatus::NEEDS_REVIEW, {"iban_geaendert", "validation_warning"});
  conn.commit();
  auto banner = lage(conn, neu);
  EXPECT_EQ(banner["neu"], B);
  EXPECT_EQ(banner["bekannt"], util::Json::array({A}));
  ASSERT_TRUE(bestaetigen(conn, neu));
  auto doc = db::get_document(conn, neu);
  EXPECT_EQ(doc->status, models::DocumentStatus::NEEDS_REVIEW);
  EXPECT_EQ(doc->review_reasons, std::vector<std::string>{"validation_warning"});
  EXPECT_TRUE(lage(conn, neu).is_null());
  // its own confirmation counts when it is read again
  EXPECT_TRUE(pruefe(conn, neu, ex(neu)).empty());

  // without an IBAN nothing is stored, but the reason goes
  auto ohne = beleg("Muster GmbH", "");
  db::set_status(conn, ohne, models::DocumentStatus::NEEDS_REVIEW, {"iban_geaendert"});
  conn.commit();
  ASSERT_TRUE(bestaetigen(conn, ohne));
  EXPECT_EQ(db::get_document(conn, ohne)->status, models::DocumentStatus::PROCESSED);
  EXPECT_TRUE(conn.scalar("SELECT 1 FROM iban_bestaetigt WHERE document_id = ?", {ohne}).is_null());
  EXPECT_FALSE(bestaetigen(conn, 99999));
}

}  // namespace
}  // namespace fendrel::bankwechsel
