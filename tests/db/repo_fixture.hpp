/*
 * Gives each test its own SQLite file, migrated in the constructor, so no rows carry over. The
 * builders stack: one fills an extraction in memory, one registers a document, and one combines
 * them by saving a given extraction with status OK. Those that write also commit, so a test
 * continues from stored data.
 */
#pragma once
// A migrated database in a temp folder and small builders for documents and
// extractions, shared by the repository tests.
#include <gtest/gtest.h>

#include <string>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db::testing {

class RepoTest : public ::testing::Test {
 public:
  RepoTest() : conn(connect(dir / "fendrel.sqlite")) { migrationsdienste::migrate(conn); }

  // A registered, committed document; the checksum is derived from the name.
  std::int64_t beleg(const std::string& name, const std::string& pfad = "") {
    auto id = register_document(conn, "sha-" + name, name, pfad.empty() ? "dokumente/" + name : pfad,
                                 "/quelle/" + name, 100, "2024-01-01T00:00:00");
    conn.commit();
    return id;
  }

  static models::Extraction extraktion(const std::string& supplier, const std::string& datum = "2024-03-05",
                                       const std::string& brutto = "119.00") {
    models::Extraction e;
    e.document_type = models::DocumentType::INCOMING_INVOICE;
    e.confidence = 0.9;
    e.supplier = supplier;
    // An empty date or amount leaves the field unset, which is how tests get undated documents.
    if (!datum.empty()) e.document_date = models::parse_iso_date(datum);
    if (!brutto.empty()) e.gross_amount = util::Decimal::from_string(brutto);
    return e;
  }

  std::int64_t mit_extraktion(const std::string& name, const models::Extraction& e) {
    auto id = beleg(name);
    save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    conn.commit();
    return id;
  }

  std::int64_t journalzeilen() { return conn.scalar("SELECT COUNT(*) FROM verbund_journal").as_int(); }

  // Must stay declared before conn: the constructor opens the file inside dir, and conn is
  // destroyed first.
  test::TempDir dir;
  Connection conn;
};

}  // namespace fendrel::db::testing
