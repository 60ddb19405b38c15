/*
 * Building the fixture opens and migrates a fresh database; each call of beleg then registers a
 * document, saves its extraction and marks it processed, and returns the id the tests compare
 * against. Tests reach the database through the public conn, for searches as well as for direct
 * updates.
 */
#pragma once
// A migrated database in a temp folder with a builder for processed
// documents (extraction, line items, recognised text), for the question tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fendrel/core/models.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "fendrel/util/decimal.hpp"
#include "support/tempdir.hpp"

namespace fendrel::fragen::testing {

// Tests fill this with designated initialisers, which must follow the order of declaration, so
// reordering the fields breaks them. The defaults describe an incoming invoice of 119.00 EUR.
struct Beleg {
  std::string name;
  std::string supplier;
  std::string datum = "2026-03-05";
  std::string brutto = "119.00";
  std::vector<std::string> positionen;
  std::string text;  // recognised text
  std::optional<std::string> customer, description;
  std::optional<std::string> kategorie;
  std::string currency = "EUR";
  models::DocumentType typ = models::DocumentType::INCOMING_INVOICE;
};

class FragenBestand : public ::testing::Test {
 public:
  FragenBestand() : conn(db::connect(db_pfad())) { migrationsdienste::migrate(conn); }

  std::filesystem::path db_pfad() const { return dir / "fendrel.sqlite"; }

  // Committed at once unless `festschreiben` is false (many documents in one
  // transaction).
  std::int64_t beleg(const Beleg& b, bool festschreiben = true) {
    // The hash is made from the name, so documents within one test need different names.
    auto id = db::register_document(conn, "sha-" + b.name, b.name, "dokumente/" + b.name, "/quelle/" + b.name, 100,
                                    "2026-01-01T00:00:00");
    models::Extraction e;
    e.document_type = b.typ;
    e.confidence = 0.9;
    // Empty strings leave supplier, date and amount unset in the extraction, which lets a test
    // build a document without them.
    if (!b.supplier.empty()) e.supplier = b.supplier;
    e.customer = b.customer;
    e.description = b.description;
    e.currency = b.currency;
    if (!b.datum.empty()) e.document_date = models::parse_iso_date(b.datum);
    if (!b.brutto.empty()) e.gross_amount = util::Decimal::from_string(b.brutto);
    std::int64_t pos = 0;
    for (const auto& p : b.positionen) {
      models::LineItem li;
      li.position = ++pos;
      li.description = p;
      e.line_items.push_back(li);
    }
    db::save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    conn.execute("UPDATE documents SET status = 'PROCESSED', ocr_text = ?, kategorie = ? WHERE id = ?",
                 {b.text, b.kategorie, id});
    // With false the caller has to commit after the last document.
    if (festschreiben) conn.commit();
    return id;
  }

  // dir must stay declared before conn: the constructor takes the database path from it, and on
  // destruction the connection closes before the folder object goes.
  test::TempDir dir;
  db::Connection conn;
};

}  // namespace fendrel::fragen::testing
