// The real value rules plugged into the data steps of an old database.
#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

TEST(Migrationsdienste, OldStockIsCleanedByTheRealRules) {
  test::TempDir dir;
  // A copy of the process-wide services, put back at the end so that later tests in the same
  // program do not run with the ones set here.
  auto alt = db::schrittdienste();
  auto c = db::connect(dir / "fendrel.sqlite");
  // Stops at schema version 9, so the rows below are in place before the later data steps run over
  // them.
  db::migrate(c, 9);
  auto dokument = [&](const std::string& sha, const std::string& text) {
    c.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, ocr_text) "
        "VALUES (?, 'a.pdf', 'a.pdf', '/in', 1, '2024-01-01', ?)",
        {sha, text});
    return c.last_insert_rowid();
  };
  auto platzhalter = dokument("a", "Quittung 10,00");
  // Only the net amount is stored for this one. The wording in the text gives the tax reason, and
  // as no tax is added under reverse charge, the 5000 cents net become 5000 gross.
  auto rc = dokument("b", "Rechnung netto 50,00 EUR. Steuerschuldnerschaft des Leistungsempfängers (Reverse Charge)");
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, supplier, net_amount_cents) VALUES "
      "(?, 'RECEIPT', 1, 'n/a', 1000)",
      {platzhalter});
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, net_amount_cents) VALUES "
      "(?, 'INCOMING_INVOICE', 1, 5000)",
      {rc});
  c.commit();

  // Must come before the second migrate, whose data steps call these services.
  migrationsdienste::einrichten();
  // Services of the finance subsystems are not part of this build yet.
  auto& s = db::schrittdienste();
  s.zahlungsart_nachtragen = [](db::Connection&) {};
  s.skonto_nachtragen = [](db::Connection&) { return std::int64_t{0}; };
  db::migrate(c);
  // Without a target migrate runs to the newest version, so this number rises with each new
  // migration.
  EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), 74);
  EXPECT_TRUE(c.scalar("SELECT supplier FROM extractions WHERE document_id = ?", {platzhalter}).is_null());
  EXPECT_EQ(c.scalar("SELECT steuergrund FROM extractions WHERE document_id = ?", {rc}).as_text(), "REVERSE_CHARGE");
  EXPECT_EQ(c.scalar("SELECT gross_amount_cents FROM extractions WHERE document_id = ?", {rc}).as_int(), 5000);
  db::schrittdienste() = alt;
}

}  // namespace
}  // namespace fendrel
