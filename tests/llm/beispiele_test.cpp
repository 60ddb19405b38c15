/*
 * Checks how earlier corrections become a hint for the model. A supplier is looked for in the
 * document text among the known names, its corrections are collected from the database, and a text
 * block is built from them. Values that stay the same for a supplier are quoted in full, others
 * only as a format example, and without a match the hint is empty. The first tests use plain
 * values, the last one runs the whole chain on a migrated database.
 */
#include "fendrel/llm/beispiele.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::llm {
namespace {

// norm_text lowers ASCII letters and turns everything else into single spaces, so "Müller" and
// "MÜLLER" both become "m ller" without any case folding for umlauts. norm_name instead drops such
// characters and writes ß as ss: "Straße & Söhne" gives "strasse" plus "shne".
TEST(Beispiele, NameAndTextNormalisation) {
  EXPECT_EQ(norm_text("Müller GmbH"), "m ller gmbh");
  EXPECT_EQ(norm_text("  Rechnung von MÜLLER GmbH, Berlin!  "), "rechnung von m ller gmbh berlin");
  EXPECT_EQ(norm_name("Straße & Söhne GmbH"), "strasseshnegmbh");
  EXPECT_EQ(norm_name("---"), "");
}

// Candidates are tried in the given order, here by falling count. With the own company excluded
// and ABC too short, the third entry wins although its count is only 5.
TEST(Beispiele, SupplierChoice) {
  auto nobody = [](const std::string&) { return false; };
  auto own = [](const std::string& n) { return n == "Meine Firma GmbH"; };
  std::string text = "Meine Firma GmbH\nRechnung\nMÜLLER GmbH\nIBAN DE02...\nABC";
  std::vector<SupplierCount> candidates = {
      {"Meine Firma GmbH", 40}, {"ABC", 30}, {"Müller GmbH", 5}, {"Schmidt AG", 3}};
  EXPECT_EQ(choose_supplier(text, candidates, own), "Müller GmbH");  // own company and short names skipped
  EXPECT_EQ(choose_supplier(text, candidates, nobody), "Meine Firma GmbH");
  EXPECT_EQ(choose_supplier(text, {{"Schmidt AG", 3}}, nobody), std::nullopt);
  std::string late = std::string(6000, 'x') + " Müller GmbH";
  EXPECT_EQ(choose_supplier(late, candidates, own), std::nullopt);  // only the first 6000 characters count
}

// The IBAN is given in full, the invoice number only as a pattern beside what the model wrote.
// Amount and date produce no line, and if nothing else was corrected there is no hint at all, not
// even the heading.
TEST(Beispiele, HintShowsStableValuesAndOnlyTheFormOfOthers) {
  std::vector<CorrectionRow> rows = {
      {"iban", "DE02 1203 0000 0000 2020 51", "DE02 1203"},
      {"invoice_number", "RE-2026-0042", "2026-0042"},
      {"gross_amount", "119,00", std::nullopt},
      {"document_date", "15.08.2026", "15.08.2026"},
  };
  EXPECT_EQ(format_hint("Müller GmbH", rows),
            "Earlier corrections for the supplier \"Müller GmbH\". Use them as guidance only. Every value you output "
            "must still appear literally in THIS document.\n"
            "These values are stable for this supplier:\n"
            "- iban: DE02 1203 0000 0000 2020 51\n"
            "For these fields only the FORMAT is relevant, never copy the value:\n"
            "- invoice_number: format is like 'RE-2026-0042' (model wrote '2026-0042')");
  EXPECT_EQ(format_hint("X", {{"gross_amount", "119,00", std::nullopt}}), "");
}

// Single quotes are the default. A text with only a single quote inside switches to double quotes,
// and one with both kinds goes back to single quotes and escapes them. Control characters are
// escaped, umlauts stay readable.
TEST(Beispiele, QuotingFollowsTheStringLiteralForm) {
  EXPECT_EQ(quoted("abc"), "'abc'");
  EXPECT_EQ(quoted("O'Neil"), "\"O'Neil\"");
  EXPECT_EQ(quoted("a'b\"c"), "'a\\'b\"c'");
  EXPECT_EQ(quoted("C:\\x\n\t"), "'C:\\\\x\\n\\t'");
  EXPECT_EQ(quoted(std::string("a\x01z")), "'a\\x01z'");
  EXPECT_EQ(quoted("Größe"), "'Größe'");
}

TEST(Beispiele, HintFromTheCorrectionsOfActiveDocuments) {
  test::TempDir dir;
  db::Connection conn = db::connect(dir / "fendrel.db");
  fendrel::migrationsdienste::migrate(conn);
  // Each id gets its own hash of 64 equal letters, for example b for id 1. A trashed document
  // differs only in having deleted_at set.
  auto document = [&](int id, const std::string& supplier, bool trashed) {
    conn.execute(
        "INSERT INTO documents (id, sha256, file_name, stored_path, original_path, file_size, file_mtime, deleted_at) "
        "VALUES (?, ?, ?, ?, ?, 1, '2026-01-01 00:00:00', ?)",
        {id, std::string(64, static_cast<char>('a' + id)), "d.pdf", "d.pdf", "d.pdf",
         trashed ? db::Wert("2026-02-01 00:00:00") : db::Wert()});
    conn.execute("INSERT INTO extractions (document_id, document_type, confidence, supplier) VALUES (?, 'RECEIPT', 1, ?)",
                 {id, supplier});
  };
  // Only a line_item correction gets a line position; the others store null there.
  auto correction = [&](int doc, const std::string& scope, const std::string& field, const std::string& value,
                        db::Wert previous, const std::string& at) {
    conn.execute(
        "INSERT INTO corrections (document_id, scope, line_position, field_name, corrected_value, previous_value, "
        "corrected_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {doc, scope, scope == "line_item" ? db::Wert(1) : db::Wert(), field, value, previous, at});
  };
  document(1, "Müller GmbH", false);
  document(2, "Müller GmbH", false);
  // The own company has three documents, Müller GmbH only two, and it stands first in the text
  // below. It must still not be chosen.
  document(3, "Meine Firma GmbH", false);
  document(4, "Meine Firma GmbH", false);
  document(5, "Meine Firma GmbH", false);
  document(6, "Schmidt AG", true);
  correction(1, "extraction", "iban", "DE11", "DE1", "2026-03-01 10:00:00");
  correction(2, "extraction", "iban", "DE22", db::Wert(), "2026-03-05 10:00:00");
  correction(1, "extraction", "invoice_number", "RE-1", "1", "2026-03-02 10:00:00");
  correction(2, "line_item", "description", "Hosting", "Host", "2026-03-06 10:00:00");
  correction(3, "extraction", "supplier", "Meine Firma GmbH", db::Wert(), "2026-03-07 10:00:00");
  correction(6, "extraction", "currency", "CHF", db::Wert(), "2026-03-08 10:00:00");

  auto own = [](const std::string& name) { return name == "Meine Firma GmbH"; };
  std::string text = "Meine Firma GmbH\nSchmidt AG\nRechnung von MÜLLER GmbH";
  EXPECT_EQ(find_supplier(conn, text, own), "Müller GmbH");
  EXPECT_EQ(find_supplier(conn, "Schmidt AG", own), std::nullopt);  // its document lies in the trash
  auto rows = corrections_for_supplier(conn, "Müller GmbH");
  // Five corrections belong to other cases or collapse: the two for iban merge into the newer one,
  // across documents, and the line item's description does not count although it is the latest for
  // this supplier.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].field_name, "iban");
  EXPECT_EQ(rows[0].corrected_value, "DE22");  // the field's newest correction
  EXPECT_EQ(rows[1].field_name, "invoice_number");
  EXPECT_EQ(build_hint(conn, text, own),
            "Earlier corrections for the supplier \"Müller GmbH\". Use them as guidance only. Every value you output "
            "must still appear literally in THIS document.\n"
            "These values are stable for this supplier:\n- iban: DE22\n"
            "For these fields only the FORMAT is relevant, never copy the value:\n"
            "- invoice_number: format is like 'RE-1' (model wrote '1')");
  EXPECT_EQ(build_hint(conn, "nichts Bekanntes", own), "");
}

}  // namespace
}  // namespace fendrel::llm
