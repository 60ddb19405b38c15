/*
 * Drives set_status against a test database and reads the outcome back from the tables. For
 * received documents it follows the payment date: PAID writes it together with a marked
 * correction, and OPEN takes back only a date carrying that mark. For issued invoices a callback
 * reports the payments, and an open amount refuses the whole call. Counts and notes returned by
 * set_status are checked along with the stored rows.
 */
#include "fendrel/filing/workflow.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::workflow {
namespace {

class Workflow : public db::testing::RepoTest {
 protected:
  std::optional<std::string> zahldatum(std::int64_t id) {
    return conn.scalar("SELECT payment_date FROM extractions WHERE document_id = ?", {id}).opt_text();
  }
  std::string status(std::int64_t id) {
    return conn.scalar("SELECT workflow_status FROM documents WHERE id = ?", {id}).as_text();
  }
  // Registers an issued invoice without an extraction. The name goes into the hash and both paths,
  // so different names give different documents.
  std::int64_t ausgestellt(const std::string& name) {
    auto id = db::register_document(conn, "sha-" + name, name, "dokumente/" + name, "/q/" + name, 1,
                                    "2024-01-01T00:00:00", "rechnung");
    conn.commit();
    return id;
  }
  config::Settings s;
};

TEST_F(Workflow, PaidSetsAndOpenRemovesTheAutomaticDate) {
  const auto a = mit_extraktion("a.pdf", extraktion("A"));
  const auto b = mit_extraktion("b.pdf", extraktion("B"));
  const auto ohne = beleg("ohne.pdf");
  // The unknown id 999 is skipped without a note, while the document without an extraction still
  // counts as changed, which makes n 2.
  auto [n, notizen] = set_status(conn, s, {a, ohne, 999}, "PAID", std::string("2024-04-01"));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(status(a), "PAID");
  EXPECT_EQ(zahldatum(a), "2024-04-01");
  // The note on the correction is what later tells an automatic date from one entered by hand.
  const auto k = db::get_correction(conn, a, "payment_date");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["note"].as_text(), std::string(AUTO_PAID_NOTE));
  EXPECT_EQ(notizen, (std::vector<std::string>{"#" + std::to_string(a) + ": Zahldatum 2024-04-01 als Korrektur eingetragen",
                                                "#" + std::to_string(ohne) + ": noch keine Extraktion, kein Zahldatum gesetzt"}));

  // A date a person entered stays when the document is set back to open.
  db::upsert_correction(conn, b, "payment_date", "2024-02-02", std::nullopt, "extraction", std::nullopt, "von Hand");
  // zahldatum() reads the extraction, not the correction, so the date has to be written in both
  // places.
  db::update_extraction_field(conn, b, "payment_date", "2024-02-02");
  conn.commit();
  std::tie(n, notizen) = set_status(conn, s, {a, b}, models::WorkflowStatus::OPEN);
  EXPECT_EQ(status(a), "OPEN");
  EXPECT_EQ(zahldatum(a), std::nullopt);
  EXPECT_FALSE(db::get_correction(conn, a, "payment_date"));
  EXPECT_EQ(zahldatum(b), "2024-02-02");
  EXPECT_EQ(notizen, (std::vector<std::string>{"#" + std::to_string(a) + ": automatisch gesetztes Zahldatum entfernt"}));

  // Without a given date: today; SUBMITTED leaves the automatic date in place.
  set_status(conn, s, {a}, "PAID");
  // Only the presence of a date is checked, since its value depends on the day the test runs.
  EXPECT_TRUE(zahldatum(a));
  set_status(conn, s, {a}, "SUBMITTED");
  EXPECT_TRUE(zahldatum(a));
  EXPECT_THROW(set_status(conn, s, {a}, "BEZAHLT"), std::invalid_argument);
}

TEST_F(Workflow, IssuedInvoiceNeedsItsPayments) {
  const auto rechnung = ausgestellt("r.pdf");
  const auto beleg_id = mit_extraktion("x.pdf", extraktion("X"));
  const std::string satz =
      "Bezahlt ist eine Rechnung, sobald ihr eine Zahlung zugeordnet ist. fendrel führt keine Zahlungen aus.";
  std::optional<Posten> posten;
  // The callback captures `posten` by reference, so each assignment below changes its next answer
  // without building a new callback.
  const Postenfrage frage = [&](db::Connection&, std::int64_t) { return posten; };

  struct Fall {
    std::optional<Posten> posten;
    std::string text;
  };
  // With no payment data the sentence stands alone; otherwise the second Posten value is added as
  // the open amount in German notation, so 1234.5 reads 1.234,50 €.
  const Fall faelle[] = {
      {std::nullopt, satz},
      {Posten{util::Decimal(0), util::Decimal::from_string("100.00")}, satz + " Offen bleiben 100,00 €."},
      {Posten{util::Decimal(50), util::Decimal::from_string("1234.5")}, satz + " Offen bleiben 1.234,50 €."},
  };
  for (const auto& f : faelle) {
    posten = f.posten;
    try {
      set_status(conn, s, {beleg_id, rechnung}, "PAID", std::nullopt, frage);  // mixed selection
      ADD_FAILURE() << f.text;
    } catch (const WorkflowError& e) {
      EXPECT_EQ(e.what(), f.text);
    }
    // The received document comes first in the selection and could be paid on its own, so its
    // unchanged status shows that one refused invoice holds back the entire call.
    EXPECT_EQ(status(beleg_id), "OPEN");  // nothing of the call changed
    EXPECT_EQ(zahldatum(beleg_id), std::nullopt);
  }
  // With nothing left open the invoice is accepted. It gets neither a payment date correction nor
  // the note about a missing extraction that a received document would get.
  posten = Posten{util::Decimal(119), util::Decimal(0)};
  auto [n, notizen] = set_status(conn, s, {rechnung}, "PAID", std::nullopt, frage);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(status(rechnung), "PAID");
  EXPECT_TRUE(notizen.empty());
  EXPECT_FALSE(db::get_correction(conn, rechnung, "payment_date"));
}

}  // namespace
}  // namespace fendrel::workflow
