// Field updates, correction rows, duplicate marks and backfills.
#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;
// std::int64_t may be plain long, a type distinct from long long; the cast gives bound parameters
// one fixed type on every platform.
long long L(std::int64_t v) { return static_cast<long long>(v); }

models::Extraction mit_positionen(int n) {
  auto e = RepoTest::extraktion("Lieferant");
  for (int i = 1; i <= n; ++i) {
    models::LineItem li;
    li.position = i;
    li.description = "Pos " + std::to_string(i);
    e.line_items.push_back(li);
  }
  return e;
}

TEST_F(RepoTest, CorrectingTwiceKeepsOneRowWithTheFirstPreviousValue) {
  auto id = mit_extraktion("a.pdf", extraktion("Modell"));
  upsert_correction(conn, id, "supplier", "Erste", "Modell");
  // Backdated so that the next upsert's new timestamp shows even when both calls fall within the
  // same second.
  conn.execute("UPDATE corrections SET corrected_at = '2000-01-01 00:00:00'");
  // Passes "Erste" as the previous value, yet the row must keep "Modell", the value from before
  // the first correction.
  upsert_correction(conn, id, "supplier", "Zweite", "Erste", "extraction", std::nullopt, "Notiz");
  // the same field name on a line item is a row of its own
  upsert_correction(conn, id, "description", "Zeile", "alt", "line_item", 2);
  upsert_correction(conn, id, "description", "Kopf", "alt");
  conn.commit();
  auto k = get_correction(conn, id, "supplier");
  ASSERT_TRUE(k);
  EXPECT_EQ((*k)["corrected_value"].as_text(), "Zweite");
  EXPECT_EQ((*k)["previous_value"].as_text(), "Modell");
  EXPECT_EQ((*k)["note"].as_text(), "Notiz");
  EXPECT_NE((*k)["corrected_at"].as_text(), "2000-01-01 00:00:00");
  auto alle = list_corrections(conn, id);
  ASSERT_EQ(alle.size(), 3u);
  EXPECT_EQ(alle[0]["field_name"].as_text(), "description");
  EXPECT_EQ((*get_correction(conn, id, "description"))["corrected_value"].as_text(), "Kopf");
  EXPECT_EQ(delete_correction(conn, id, "description"), 1);
  EXPECT_EQ(list_corrections(conn, id).size(), 2u);
  EXPECT_EQ(delete_correction(conn, id, "nichts"), 0);
}

TEST_F(RepoTest, FieldUpdatesStoreMoneyAsCentsAndTextAsItIs) {
  auto id = mit_extraktion("a.pdf", mit_positionen(3));
  update_extraction_field(conn, id, "gross_amount", "19.99");
  update_extraction_field(conn, id, "document_date", "2024-02-29");
  EXPECT_EQ(conn.scalar("SELECT gross_amount_cents FROM extractions").as_int(), 1999);
  // Empty text clears the amount to NULL instead of storing 0 cents.
  update_extraction_field(conn, id, "gross_amount", "");
  EXPECT_TRUE(conn.scalar("SELECT gross_amount_cents FROM extractions").is_null());
  update_extraction_field(conn, id, "net_amount", std::nullopt);
  // Text that is no number and a column outside the extraction's editable fields are both refused
  // with the same exception, not ignored.
  EXPECT_THROW(update_extraction_field(conn, id, "gross_amount", "zwölf"), RepositoryWertFehler);
  EXPECT_THROW(update_extraction_field(conn, id, "ocr_text", "x"), RepositoryWertFehler);

  update_line_item_field(conn, id, 2, "quantity", "1.50");
  // Half a cent rounds away from zero: -0.005 is -0.5 cents and is stored as -1. Rounding half to
  // even would give 0. The quantity is no money, so "1.50" keeps its trailing zero as text.
  update_line_item_field(conn, id, 2, "net_amount", "-0.005");
  update_line_item_field(conn, id, 7, "quantity", "9");  // no such line: nothing happens
  auto zeile = conn.query_one("SELECT quantity, net_amount_cents FROM line_items WHERE position = 2");
  EXPECT_EQ((*zeile)[0].as_text(), "1.50");
  EXPECT_EQ((*zeile)[1].as_int(), -1);
  EXPECT_THROW(update_line_item_field(conn, id, 1, "supplier", "x"), RepositoryWertFehler);

  // Replaces the OK report that the fixture saved; the field edits made before it must survive, as
  // the date check at the end shows.
  update_validation(conn, id, models::ValidationReport{"WARNING", {models::ValidationIssue{"X", "info", {}, {}, "m"}}});
  conn.commit();
  auto x = get_extraction(conn, id);
  EXPECT_EQ(x->validation_status, "WARNING");
  EXPECT_EQ(x->validation_errors[0].code, "X");
  EXPECT_EQ(x->document_date, models::parse_iso_date("2024-02-29"));
}

TEST_F(RepoTest, ColumnsSetAfterAnExtraction) {
  auto id = mit_extraktion("a.pdf", extraktion("A"));
  set_steueranteile(conn, id, "[[\"19\", 100, 19]]");
  set_zahlungsart(conn, id, "karte");
  conn.commit();
  set_status_marker(conn, id, "proforma");
  // Nothing commits between set_status_marker and this check, so the setter itself must leave no
  // transaction open.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(steueranteile_von(conn, id), "[[\"19\", 100, 19]]");
  auto x = get_extraction(conn, id);
  EXPECT_EQ(x->zahlungsart, "karte");
  EXPECT_EQ(x->status_marker, "proforma");
  // Both forms of "nothing" clear a column: empty text here, nullopt for the marker below. Reading
  // back then gives no value, the same answer as for a document id that does not exist.
  set_steueranteile(conn, id, "");
  set_status_marker(conn, id, std::nullopt);
  EXPECT_FALSE(steueranteile_von(conn, id));
  EXPECT_FALSE(get_extraction(conn, id)->status_marker);
  EXPECT_FALSE(steueranteile_von(conn, 999));
}

// Seen from a, only b is left of four documents: a is the one being compared, c is already marked
// as its duplicate, and d is in the trash. Clearing the mark on c brings the result to two rows.
TEST_F(RepoTest, DuplicateSummariesLeaveOutSelfTrashAndMarkedDuplicates) {
  auto a = mit_extraktion("a.pdf", extraktion("A"));
  auto b = mit_extraktion("b.pdf", extraktion("B"));
  auto c = mit_extraktion("c.pdf", extraktion("C"));
  auto d = mit_extraktion("d.pdf", extraktion("D"));
  set_duplicate(conn, c, a);
  conn.commit();
  soft_delete(conn, {d});
  auto rows = fetch_extraction_summaries(conn, a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["document_id"].as_int(), b);
  // The fixture's default gross amount of 119.00, in cents.
  EXPECT_EQ(rows[0]["gross_amount_cents"].as_int(), 11900);
  EXPECT_TRUE(rows[0].has("ocr_text"));
  clear_duplicate(conn, c);
  EXPECT_EQ(fetch_extraction_summaries(conn, a).size(), 2u);
}

// The three documents play different parts: a holds a placeholder to be cleaned, b holds the same
// placeholder but with a hand correction, and c already has a marker and a payment method that no
// backfill may overwrite.
TEST_F(RepoTest, BackfillsRespectHandCorrectionsAndSetValues) {
  auto a = mit_extraktion("a.pdf", extraktion("null"));
  auto b = mit_extraktion("b.pdf", extraktion("null"));
  auto c = mit_extraktion("c.pdf", extraktion("Echt"));
  conn.execute("UPDATE extractions SET customer = 'n/a' WHERE document_id = ?", {L(c)});
  upsert_correction(conn, b, "supplier", "null", "null");
  conn.execute("UPDATE documents SET ocr_text = 'PROFORMA Rechnung'");
  conn.execute("UPDATE extractions SET status_marker = 'angebot', zahlungsart = 'bar' WHERE document_id = ?",
               {L(c)});
  conn.commit();
  auto platzhalter = [](const std::string& s) { return s == "null" || s == "n/a"; };
  // The result counts cleaned values per column: the supplier of a and the customer of c. The
  // supplier of b also matches the predicate but is skipped because of its correction row.
  EXPECT_EQ(platzhalter_saeubern(conn, platzhalter),
            (std::map<std::string, std::int64_t>{{"customer", 1}, {"supplier", 1}}));
  EXPECT_FALSE(get_extraction(conn, a)->supplier);
  EXPECT_EQ(get_extraction(conn, b)->supplier, "null");  // a person's decision stays

  auto marker = [](const std::string& t) -> std::optional<std::string> {
    if (t.find("PROFORMA") != std::string::npos) return "proforma";
    return std::nullopt;
  };
  // All three texts contain PROFORMA, but c already carries "angebot", so two documents are
  // filled.
  EXPECT_EQ(marker_nachtragen(conn, marker), (std::map<std::string, std::int64_t>{{"proforma", 2}}));
  EXPECT_EQ(get_extraction(conn, c)->status_marker, "angebot");

  auto erkenne = [](const std::string&, const std::string&, const std::optional<std::string>&) {
    return std::string("ueberweisung");
  };
  EXPECT_EQ(zahlungsart_nachtragen(conn, erkenne), (std::map<std::string, std::int64_t>{{"ueberweisung", 2}}));
  EXPECT_EQ(get_extraction(conn, c)->zahlungsart, "bar");
  // A second run finds no empty payment method and returns an empty map, not a zero count, so the
  // backfill can be repeated.
  EXPECT_TRUE(zahlungsart_nachtragen(conn, erkenne).empty());
}

}  // namespace
}  // namespace fendrel::db
