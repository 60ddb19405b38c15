// Rules the database itself enforces once migrated: issued-invoice guards,
// identities, number conflicts, period triggers, the text index, constraints.
#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db {
namespace {

using test::TempDir;

// Runs SQL against a freshly migrated SQLite database and checks which statements the schema
// itself accepts or refuses. SetUp opens the connection and migrates it before each test body. The
// tests then insert a document and, where a guard depends on it, an extraction, and use the
// returned ids in later statements. Refusals go through scheitert when the exact message matters
// and through EXPECT_THROW when the exception type is enough. State builds up within a test, so
// the order of statements matters: many checks rely on rows and status changes left by the lines
// above them.
class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(connect(dir_ / "fendrel.sqlite"));
    migrationsdienste::migrate(*conn_);
  }
  Connection& c() { return *conn_; }
  std::int64_t dokument(const std::string& sha) {
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime) "
        "VALUES (?, 'a.pdf', 'a.pdf', '/in/a.pdf', 1, '2024-01-01')",
        {sha});
    // Has to be read straight after the insert, since a later insert on this connection would
    // replace the value.
    return c().last_insert_rowid();
  }
  // The date is a parameter because the document's booking period is derived from it; the default
  // gives 2024-03.
  std::int64_t extraktion(std::int64_t doc, const char* datum = "2024-03-15") {
    c().execute(
        "INSERT INTO extractions (document_id, document_type, confidence, supplier, document_date) "
        "VALUES (?, 'OUTGOING_INVOICE', 1.0, 'Firma', ?)",
        {static_cast<long long>(doc), datum});
    return c().last_insert_rowid();
  }
  // Expects the statement to fail with exactly `text`; leaves the transaction open.
  void scheitert(const std::string& sql, const std::string& text) {
    // A statement that passes is recorded as a failure and the test runs on. An exception of
    // another type is not caught here and ends the test. The SQL takes no bound values, so callers
    // write ids into the text.
    try {
      c().execute(sql);
      ADD_FAILURE() << "no failure: " << sql;
    } catch (const DbFehler& e) {
      EXPECT_TRUE(e.constraint()) << sql;
      EXPECT_EQ(std::string(e.what()), text) << sql;
    }
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the connection is gone before the directory
  // object that holds its file.
  std::optional<Connection> conn_;
};

TEST_F(Guards, IssuedInvoiceIsImmutable) {
  auto doc = dokument("a1");
  auto ext = extraktion(doc);
  c().execute(
      "INSERT INTO rechnungen (id, entwurf_kennung, status, nummer, datum, document_id) "
      "VALUES (1, 'e1', 'gestellt', 'R-1', '2024-03-15', ?)",
      {static_cast<long long>(doc)});
  c().commit();
  const std::string msg = "gestellte Rechnung ist unveränderlich";
  scheitert("UPDATE rechnungen SET datum = '2024-03-16' WHERE id = 1", msg);
  scheitert("UPDATE rechnungen SET status = 'entwurf' WHERE id = 1", msg);
  scheitert("DELETE FROM rechnungen WHERE id = 1", msg);
  // The guard reaches beyond the invoice row: the extraction is tied to it only through the shared
  // document_id, and the document, its line items and its corrections are held the same way.
  scheitert("UPDATE extractions SET supplier = 'Andere' WHERE id = " + std::to_string(ext), msg);
  scheitert("UPDATE documents SET deleted_at = datetime('now') WHERE id = " + std::to_string(doc), msg);
  scheitert("DELETE FROM documents WHERE id = " + std::to_string(doc), msg);
  scheitert("INSERT INTO line_items (extraction_id, position) VALUES (" + std::to_string(ext) + ", 1)", msg);
  scheitert("INSERT INTO corrections (document_id, scope, field_name) VALUES (" + std::to_string(doc) +
                ", 'extraction', 'supplier')",
            msg);
  // administrative data stays free
  c().execute("UPDATE rechnungen SET gestellt_am = '2024-03-15 10:00:00' WHERE id = 1");
  // The same extraction row refused a new supplier above, so the guard goes by column and not by
  // row.
  c().execute("UPDATE extractions SET steueranteile = '[]', payment_date = '2024-04-01' WHERE id = ?",
              {static_cast<long long>(ext)});
  c().execute("UPDATE documents SET workflow_status = 'PAID' WHERE id = ?", {static_cast<long long>(doc)});
  // cancelling an issued invoice is the one status change allowed
  c().execute("UPDATE rechnungen SET status = 'storniert' WHERE id = 1");
  // Cancelling is one-way: a cancelled invoice still refuses a status change, with the same
  // message.
  scheitert("UPDATE rechnungen SET status = 'gestellt' WHERE id = 1", msg);
  c().commit();
}

TEST_F(Guards, OffersAndDraftsAndIssuingInProgress) {
  const std::string msg = "gestellte Rechnung ist unveränderlich";
  c().execute("INSERT INTO rechnungen (id, entwurf_kennung, art, status) VALUES (1, 'a', 'angebot', 'gestellt')");
  // The same step from 'gestellt' to 'storniert' passes for the invoice in the test above; here
  // art 'angebot' makes the difference.
  scheitert("UPDATE rechnungen SET status = 'storniert' WHERE id = 1", msg);
  c().execute("INSERT INTO rechnungen (id, entwurf_kennung) VALUES (2, 'b')");
  c().execute("DELETE FROM rechnungen WHERE id = 2");  // a draft may go
  auto doc = dokument("b1");
  extraktion(doc);
  // With 'wird_gestellt' the protection already holds before the invoice is issued: the row can't
  // be deleted and the supplier is fixed, while workflow_status stays free.
  c().execute("INSERT INTO rechnungen (id, entwurf_kennung, status, document_id) VALUES (3, 'c', 'wird_gestellt', ?)",
              {static_cast<long long>(doc)});
  scheitert("DELETE FROM rechnungen WHERE id = 3", msg);
  scheitert("UPDATE extractions SET supplier = 'X' WHERE document_id = " + std::to_string(doc), msg);
  c().execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {static_cast<long long>(doc)});
  c().commit();
}

TEST_F(Guards, NumbersAndLogAreAppendOnly) {
  // SQLite triggers fire per affected row, so both tables need a row first; on an empty table the
  // statements below would change nothing and succeed.
  c().execute("INSERT INTO nummern (reihe, kreis, laufend, nummer) VALUES ('standard:rechnung', 'R', 1, 'R-1')");
  c().execute("INSERT INTO nummern_protokoll (art, nummer) VALUES ('vergabe', 'R-1')");
  scheitert("DELETE FROM nummern", "vergebene Nummern bleiben");
  scheitert("UPDATE nummern_protokoll SET text = 'x'", "Protokoll wird nur ergänzt");
  scheitert("DELETE FROM nummern_protokoll", "Protokoll wird nur ergänzt");
  c().rollback();
}

TEST_F(Guards, GlobalIdentities) {
  c().execute("INSERT INTO kontakte (name) VALUES ('Kunde A')");
  // No global_id was given, so the database fills it in: 32 characters, lowercase hex digits only.
  // An id that is given, like 'fest' below, is kept.
  auto gid = c().scalar("SELECT global_id FROM kontakte WHERE name = 'Kunde A'").as_text();
  EXPECT_EQ(gid.size(), 32u);
  EXPECT_EQ(gid.find_first_not_of("0123456789abcdef"), std::string::npos);
  scheitert("UPDATE kontakte SET global_id = 'x' WHERE name = 'Kunde A'", "Kontaktidentität ist unveränderlich");
  c().execute("INSERT INTO kontakte (name, global_id) VALUES ('Kunde B', 'fest')");
  EXPECT_EQ(c().scalar("SELECT global_id FROM kontakte WHERE name = 'Kunde B'").as_text(), "fest");
  // Names collide regardless of case, 'KUNDE A' with 'Kunde A'. The text is SQLite's own for a
  // unique constraint, not one written for a trigger.
  scheitert("INSERT INTO kontakte (name) VALUES ('KUNDE A')", "UNIQUE constraint failed: kontakte.name");
  c().execute("INSERT INTO rechnungen (entwurf_kennung) VALUES ('r')");
  scheitert("UPDATE rechnungen SET global_id = 'y'", "Rechnungsidentität ist unveränderlich");
  c().execute("INSERT INTO personen (name) VALUES ('P')");
  EXPECT_EQ(c().scalar("SELECT length(global_id) FROM personen").as_int(), 32);
  scheitert("UPDATE personen SET global_id = 'z'", "Personenidentität ist unveränderlich");
  c().execute("INSERT INTO personen (name) VALUES ('Q')");
  c().rollback();
}

TEST_F(Guards, NumberConflictsStay) {
  auto doc = dokument("c1");
  c().execute(
      "INSERT INTO nummernkonflikte (global_id, nummer, document_id, pdf_sha256, register_json) "
      "VALUES ('g', 'R-1', ?, 'p', '{}')",
      {static_cast<long long>(doc)});
  const std::string msg = "Nummernkonflikt bleibt erhalten";
  scheitert("UPDATE nummernkonflikte SET herkunft = 'x'", msg);
  scheitert("DELETE FROM nummernkonflikte", msg);
  // The conflict also holds its document, which can be neither marked as deleted nor removed.
  scheitert("UPDATE documents SET deleted_at = 'now' WHERE id = " + std::to_string(doc), msg);
  scheitert("DELETE FROM documents WHERE id = " + std::to_string(doc), msg);
  c().rollback();
}

TEST_F(Guards, PeriodTriggers) {
  auto doc = dokument("d1");
  auto ext = extraktion(doc, "2024-03-15");
  // Queries anew on each call, so every check sees the row as the latest update left it.
  auto periode = [&] {
    return c().query_one("SELECT buchungsperiode, buchungsperiode_quelle FROM documents WHERE id = ?",
                         {static_cast<long long>(doc)});
  };
  EXPECT_EQ((*periode())[0].as_text(), "2024-03");
  EXPECT_EQ((*periode())[1].as_text(), "beleg");
  // A date of 1999-12-31 yields no period at all: the earlier 2024-03 is cleared, not kept.
  c().execute("UPDATE extractions SET document_date = '1999-12-31' WHERE id = ?", {static_cast<long long>(ext)});
  EXPECT_TRUE((*periode())[0].is_null());
  c().execute("UPDATE documents SET buchungsperiode = '2023-01', buchungsperiode_quelle = 'hand' WHERE id = ?",
              {static_cast<long long>(doc)});
  // From the date alone the period would become 2024-05, but the source 'hand' keeps 2023-01.
  c().execute("UPDATE extractions SET document_date = '2024-05-01' WHERE id = ?", {static_cast<long long>(ext)});
  EXPECT_EQ((*periode())[0].as_text(), "2023-01");
  c().commit();
}

TEST_F(Guards, ChunksIndexFollowsDeletesAndTrashViewFollowsColumns) {
  auto doc = dokument("e1");
  c().execute("INSERT INTO chunks (document_id, seq, text) VALUES (?, 0, 'Rechnung Zahnarzt')",
              {static_cast<long long>(doc)});
  // The lowercase search word finds 'Zahnarzt', so matching ignores case.
  EXPECT_EQ(c().scalar("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'zahnarzt'").as_int(), 1);
  // Naming both columns makes the query fail if the view lacks one of them. It must run before the
  // delete, while the document is still there to be listed.
  EXPECT_TRUE(c().query_one("SELECT nutzung, buchungsperiode FROM dok_aktiv").has_value());
  // Only the document is deleted; its chunk and the chunk's index entry have to go with it.
  c().execute("DELETE FROM documents WHERE id = ?", {static_cast<long long>(doc)});
  EXPECT_EQ(c().scalar("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'zahnarzt'").as_int(), 0);
  c().commit();
}

TEST_F(Guards, ConstraintsOfTheDataModel) {
  auto a = dokument("f1");
  auto b = dokument("f2");
  c().execute("UPDATE documents SET duplicate_of = ? WHERE id = ?", {static_cast<long long>(a), static_cast<long long>(b)});
  EXPECT_THROW(c().execute("DELETE FROM documents WHERE id = ?", {static_cast<long long>(a)}), DbFehler);
  // one row per document field, several for line items
  c().execute("INSERT INTO corrections (document_id, scope, field_name) VALUES (?, 'extraction', 'supplier')",
              {static_cast<long long>(a)});
  // Neither insert gives a line_position. SQLite treats NULLs in a unique index as distinct, so a
  // plain unique index including that column would not stop a repeat with NULL there.
  EXPECT_THROW(c().execute("INSERT INTO corrections (document_id, scope, field_name) VALUES (?, 'extraction', 'supplier')",
                           {static_cast<long long>(a)}),
               DbFehler);
  c().execute(
      "INSERT INTO corrections (document_id, scope, line_position, field_name) VALUES (?1, 'line_item', 1, 'x'), "
      "(?1, 'line_item', 2, 'x')",
      {static_cast<long long>(a)});
  EXPECT_THROW(c().execute("INSERT INTO tags (name) VALUES ('Reise'), ('REISE')"), DbFehler);
  EXPECT_THROW(c().execute("INSERT INTO finanzplan (id, plan) VALUES (2, '{}')"), DbFehler);
  EXPECT_THROW(c().execute("INSERT INTO dokument_verknuepfungen (beleg_id, datei_id) VALUES (?1, ?1)",
                           {static_cast<long long>(a)}),
               DbFehler);
  // The accepted row uses the same columns as the refused one below, which points to the value
  // 'SONST' as the cause.
  c().execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_X', 'X', 'KEINE')");
  EXPECT_THROW(c().execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_Y', 'Y', 'SONST')"),
               DbFehler);
  // Two identical rows are accepted, so account, folder, uidvalidity and uid together are not
  // unique.
  c().execute(
      "INSERT INTO imap_messages (account, folder, uidvalidity, uid) VALUES ('a', 'INBOX', 1, 5), ('a', 'INBOX', 1, 5)");
  // The test inserts no rates, so these nine come from the migrations. The inner query sorts by
  // start date before joining, and a rate added, changed or moved there needs this text adjusted;
  // 1.27 stands twice because two successive entries share it.
  EXPECT_EQ(c().scalar("SELECT group_concat(satz) FROM (SELECT satz FROM basiszins ORDER BY gueltig_ab)").as_text(),
            "-0.88,1.62,3.12,3.62,3.37,2.27,1.27,1.27,1.52");
  c().commit();
}

}  // namespace
}  // namespace fendrel::db
