// Databases built at an early version (the steps up to N, then rows) and
// upgraded: their rows change as the data steps say.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::db {
namespace {

using test::TempDir;

// Adds one document row and returns its row id, which has to be read before another INSERT on the
// same connection. The name fills both file_name and stored_path. The sha is more than a filler:
// later tests look for it as the document's key in the journal and the relation tables.
std::int64_t dokument(Connection& c, const std::string& sha, const std::string& name = "a.pdf",
                      const std::string& text = "Text") {
  c.execute(
      "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, ocr_text) "
      "VALUES (?, ?, ?, '/in', 1, '2024-01-01', ?)",
      {sha, name, name, text});
  return c.last_insert_rowid();
}

// Three documents travel from version 9 to the end, each set up for a different outcome: a has a
// placeholder supplier, b can be settled completely by the tax rule, and d is settled by the same
// rule but has a second reason for review.
TEST(Upgrade, FromVersion9WithPlaceholdersAndReviewLists) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 9);
  auto a = dokument(c, "a", "scan.PDF");
  auto b = dokument(c, "b", "foto.jpg", "ohne Umsatzsteuer, Reverse Charge");
  auto d = dokument(c, "d", "zwei.pdf", "ohne Umsatzsteuer");
  // The text of this document is the default "Text", so the tax rule below finds nothing in it and
  // its amounts must come through untouched.
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, supplier, net_amount_cents) VALUES "
      "(?, 'RECEIPT', 1, 'n/a', 1000)",
      {a});
  // Just the net amount is known and MISSING_AMOUNTS is the sole finding, so once the amounts are
  // completed nothing is left to warn about.
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, net_amount_cents, validation_status, "
      "validation_errors) VALUES (?, 'INCOMING_INVOICE', 1, 5000, 'WARNING', "
      "'[{\"code\": \"MISSING_AMOUNTS\", \"severity\": \"warning\"}]')",
      {b});
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, net_amount_cents, validation_status, "
      "validation_errors) VALUES (?, 'INCOMING_INVOICE', 1, 700, 'WARNING', "
      "'[{\"code\": \"MISSING_AMOUNTS\", \"severity\": \"warning\"}]')",
      {d});
  // b waits for the validation warning alone, while d below also lists "duplikat". That difference
  // decides which of them may leave the review list.
  c.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"validation_warning\"]' WHERE id = ?", {b});
  c.execute(
      "UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"validation_warning\", \"duplikat\"]' "
      "WHERE id = ?",
      {d});
  // Committed before the first migrate, so the rows outlast the refused run and are there for the
  // second one.
  c.commit();

  // Without the services of the other subsystems the data step refuses to stamp.
  {
    try {
      // An empty set of services: step 010 is the first after version 9 that needs one, so the run
      // ends there and user_version stays at 9.
      migrate(c, Schrittdienste{});
      // FAIL() records the failure and returns from the test; it is not a MigrationFehler, so the
      // catch below cannot swallow it.
      FAIL();
    } catch (const MigrationFehler& e) {
      EXPECT_NE(std::string(e.what()).find("Migration 010 braucht platzhalter_saeubern"), std::string::npos);
    }
    EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), 9);
  }

  // the full program's steps with stand-ins for the value rules
  Schrittdienste s = migrationsdienste::dienste();
  // The returned map ends up in the job summary checked below. changes() counts the rows of the
  // latest statement, so it must directly follow the UPDATE; here it is 1, from document a.
  s.platzhalter_saeubern = [](Connection& conn) {
    conn.execute("UPDATE extractions SET supplier = NULL WHERE supplier = 'n/a'");
    return std::map<std::string, std::int64_t>{{"supplier", conn.changes()}};
  };
  s.marker_nachtragen = [](Connection&) { return std::map<std::string, std::int64_t>{}; };
  // Fills empty values only. None of the three extractions was given a payment kind, hence the
  // count of 3 further down.
  s.zahlungsart_nachtragen = [](Connection& conn) {
    conn.execute("UPDATE extractions SET zahlungsart = 'unbekannt' WHERE zahlungsart IS NULL");
  };
  s.skonto_nachtragen = [](Connection&) { return std::int64_t{0}; };
  // The parameter b holds amounts and is not the document id b of the test, which this lambda does
  // not capture. No match returns nullopt, which leaves the row alone, as for a. On a match gross
  // becomes net and VAT zero: b with 5000 cents net ends with 5000 gross and 0 VAT.
  s.steuerregel = [](const Betraege& b, const std::string& text) -> std::optional<Steuerergebnis> {
    if (text.find("ohne Umsatzsteuer") == std::string::npos) return std::nullopt;
    Steuerergebnis r{"reverse_charge", b};
    r.betraege.gross = b.net;
    r.betraege.vat = "0.00";
    r.betraege.vat_rate = "0";
    return r;
  };
  // An empty optional means there is no corrected total, so the amounts checked below come from
  // the tax rule alone.
  s.gesamtbetrag_korrigieren = [](const Betraege&, const std::string&) { return std::optional<Betraege>{}; };
  migrate(c, s);
  // The newest version is written out as a number here, so a new step means raising it. The
  // table-step test compares with schema_version() instead.
  EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), 85);

  // 010: cleared value and the clean-up job
  EXPECT_TRUE(c.scalar("SELECT supplier FROM extractions WHERE document_id = ?", {a}).is_null());
  // Read without a WHERE, so the test counts on the clean-up being the one job in the database.
  auto job = c.query_one("SELECT kind, \"trigger\", status, summary FROM jobs");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["kind"].as_text(), "cleanup");
  EXPECT_EQ((*job)["trigger"].as_text(), "migration");
  EXPECT_EQ((*job)["summary"].as_text(), "{\"platzhalter_geraeumt\": {\"supplier\": 1}, \"felder\": 1}");
  // 021: payment kind back-filled
  EXPECT_EQ(c.scalar("SELECT count(*) FROM extractions WHERE zahlungsart = 'unbekannt'").as_int(), 3);
  // 031: reason, completed amounts, and the review list
  auto e = c.query_one("SELECT * FROM extractions WHERE document_id = ?", {b});
  EXPECT_EQ((*e)["steuergrund"].as_text(), "reverse_charge");
  EXPECT_EQ((*e)["gross_amount_cents"].as_int(), 5000);
  EXPECT_EQ((*e)["vat_amount_cents"].as_int(), 0);
  EXPECT_EQ((*e)["validation_status"].as_text(), "OK");
  EXPECT_EQ((*e)["validation_errors"].as_text(), "[]");
  // Joining both columns checks them in one go: status PROCESSED followed by the empty list "[]".
  EXPECT_EQ(c.scalar("SELECT status || review_reasons FROM documents WHERE id = ?", {b}).as_text(), "PROCESSED[]");
  // The tax rule matches d as well, but "duplikat" is not a validation matter and keeps the
  // document in review.
  EXPECT_EQ(c.scalar("SELECT status FROM documents WHERE id = ?", {d}).as_text(), "NEEDS_REVIEW");
  // other extractions keep their amounts
  EXPECT_EQ(c.scalar("SELECT net_amount_cents FROM extractions WHERE document_id = ?", {a}).as_int(), 1000);
  EXPECT_TRUE(c.scalar("SELECT steuergrund FROM extractions WHERE document_id = ?", {a}).is_null());
}

// A step that creates the tables of a subsystem above the database never
// stamps its version without them.
TEST(Upgrade, ATableStepWithoutItsCodeStopsBeforeItsStamp) {
  // One case per service: the step that needs it, its name as it appears in the error text, a
  // function that removes it, and a table that must not exist after the stop. A null table skips
  // that last check.
  struct Fall {
    int schritt;
    const char* dienst;
    std::function<void(Schrittdienste&)> weg;
    const char* tabelle;
  };
  const std::vector<Fall> faelle = {
      {58, "finanzverbund", [](Schrittdienste& d) { d.finanzverbund = nullptr; }, "finanzverbund_schema"},
      {59, "personen_verbund", [](Schrittdienste& d) { d.personen_verbund = nullptr; }, "personen_verbund_zustand"},
      {60, "finanzrelationen", [](Schrittdienste& d) { d.finanzrelationen = nullptr; }, "finanzrelationen_schema"},
      {62, "nummernkonflikte", [](Schrittdienste& d) { d.nummernkonflikte = nullptr; }, nullptr},
      {63, "finanzkonflikte", [](Schrittdienste& d) { d.finanzkonflikte = nullptr; }, nullptr},
  };
  for (const auto& f : faelle) {
    TempDir dir;
    // A new database for each case, so the steps before the missing service run from the start and
    // are stamped one by one.
    auto c = connect(dir / "fendrel.sqlite");
    Schrittdienste d = migrationsdienste::dienste();
    f.weg(d);
    try {
      migrate(c, d);
      ADD_FAILURE() << f.dienst;
    } catch (const MigrationFehler& e) {
      char text[120];
      // The step is padded to three digits, so 58 reads "Migration 058 braucht finanzverbund,
      // ...". The whole text is compared, so a change of wording in the migration has to be made
      // here too.
      std::snprintf(text, sizeof text, "Migration %03d braucht %s, das in diesem Programm fehlt", f.schritt, f.dienst);
      EXPECT_STREQ(e.what(), text);
    }
    // The steps before the failing one keep their stamps: without the service for 58 the database
    // stands at 57. The service name is added to the message because all cases share this line.
    EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), f.schritt - 1) << f.dienst;
    if (f.tabelle) {
      EXPECT_FALSE(c.table_exists(f.tabelle)) << f.dienst;
    }
    // with the code the same database goes on to the newest version
    migrationsdienste::migrate(c);
    EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), schema_version()) << f.dienst;
  }
}

// Three documents cover the three outcomes for the capture source: a PDF with a capture time, an
// image with one, and an image without. Three corrections of the same field test that just the
// latest survives.
TEST(Upgrade, CaptureSourceAndDuplicateCorrections) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 13);
  // The upper-case suffix is deliberate input: the document must still be taken for a PDF.
  auto a = dokument(c, "a", "Scan.PDF");
  auto b = dokument(c, "b", "foto.jpg");
  dokument(c, "c", "ohne.jpg");
  c.execute("UPDATE documents SET aufgenommen = '2024-01-01T10:00:00' WHERE id IN (?, ?)", {a, b});
  for (const char* wert : {"eins", "zwei", "drei"}) {
    c.execute(
        "INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (?, 'extraction', "
        "'supplier', ?)",
        {a, wert});
  }
  c.commit();
  migrationsdienste::migrate(c);
  // The inner ORDER BY fixes the order of the joined list. group_concat skips NULL, so without
  // coalesce the third document would vanish from the result instead of showing as "-".
  EXPECT_EQ(c.scalar("SELECT group_concat(coalesce(datum_quelle, '-')) FROM (SELECT datum_quelle FROM documents "
                     "ORDER BY id)")
                .as_text(),
            "pdf,exif,-");
  EXPECT_EQ(c.scalar("SELECT group_concat(corrected_value) FROM corrections").as_text(), "drei");
}

// Rows of the invoice tables before the rebuild of step 043.
void rechnungen_vor_043(Connection& c) {
  // Invoice 1 is issued and has a number; invoice 2 is a draft whose number, date, state and PDF
  // hash are NULL, so the rebuild has to carry empty columns over as well.
  c.execute(
      "INSERT INTO rechnungen (id, entwurf_kennung, status, nummer, datum, stand, pdf_sha256) VALUES "
      "(1, 'e1', 'gestellt', 'R-1', '2024-01-01', '{}', 'p1'), (2, 'e2', 'entwurf', NULL, NULL, NULL, NULL)");
  // Inserted after invoice 1 because storno_von refers to it. This gives the rebuild a reference
  // from the table to itself.
  c.execute("INSERT INTO rechnungen (id, entwurf_kennung, art, status, nummer, storno_von) VALUES "
            "(3, 'e3', 'storno', 'gestellt', 'R-2', 1)");
  // The number register points at invoices 1 and 3 by row id, so these ids must survive the
  // rebuild. The draft has no entry.
  c.execute("INSERT INTO nummern (kreis, laufend, nummer, rechnung_id) VALUES ('R', 1, 'R-1', 1), ('R', 2, 'R-2', 3)");
}

// Upgrades from just before the invoice rebuild and checks that rows, ids, numbers, references and
// triggers come out whole on the other side.
TEST(Upgrade, InvoiceRebuildKeepsRowsAndNumbers) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 42);
  rechnungen_vor_043(c);
  c.commit();
  migrationsdienste::migrate(c);
  // The draft has no number, and NULL would turn its whole joined string into NULL; coalesce makes
  // it "2::entwurf" instead.
  EXPECT_EQ(c.scalar("SELECT group_concat(id || ':' || coalesce(nummer, '') || ':' || status, ' ') FROM "
                     "(SELECT * FROM rechnungen ORDER BY id)")
                .as_text(),
            "1:R-1:gestellt 2::entwurf 3:R-2:gestellt");
  // Both old entries of circle 'R' move into the one series 'standard:rechnung' with year 0.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM nummern WHERE reihe = 'standard:rechnung' AND jahr = 0").as_int(), 2);
  // Enforcement of foreign keys is a setting of the connection, not of the file, so the migration
  // must leave it on for whoever goes on using this connection.
  EXPECT_EQ(c.scalar("PRAGMA foreign_keys").as_int(), 1);
  // All three rows get an identity, the draft included.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM rechnungen WHERE length(global_id) = 32").as_int(), 3);
  // the self-reference follows the renamed table
  EXPECT_EQ(c.scalar("SELECT \"table\" FROM pragma_foreign_key_list('rechnungen') WHERE \"from\" = 'storno_von'")
                .as_text(),
            "rechnungen");
  // the register of issued invoices went to the journal
  EXPECT_GE(c.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'rechnung'").as_int(), 1);
  // the guards are back with the longer column list
  EXPECT_THROW(c.execute("UPDATE rechnungen SET absender = 'x' WHERE id = 1"), DbFehler);
  c.rollback();
}

// The counterpart to the previous test: a reference that was already broken before the rebuild
// must stop it, and the database must look as it did at version 42.
TEST(Upgrade, InvoiceRebuildRefusesBrokenReferences) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 42);
  c.execute("PRAGMA foreign_keys = OFF");
  // No invoice 99 exists, so storno_von points nowhere; with foreign keys on this row could not be
  // committed.
  c.execute("INSERT INTO rechnungen (id, entwurf_kennung, art, storno_von) VALUES (5, 'x', 'storno', 99)");
  c.commit();
  c.execute("PRAGMA foreign_keys = ON");
  try {
    migrationsdienste::migrate(c);
    FAIL();
  } catch (const MigrationFehler& e) {
    EXPECT_EQ(std::string(e.what()), "Fremdschlüssel nach dem Umbau verletzt: [('rechnungen', 5, 'rechnungen', 2)]");
  }
  // Nothing of the failed step may stay: the old stamp, no new column, no contacts table, the
  // three old triggers in place, and foreign keys enforced again.
  EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), 42);
  EXPECT_EQ(c.scalar("PRAGMA foreign_keys").as_int(), 1);
  EXPECT_FALSE(c.column_exists("rechnungen", "absender"));
  EXPECT_FALSE(c.table_exists("kontakte"));
  EXPECT_EQ(c.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                     "('rechnung_dokument_fest', 'rechnungen_gestellt_unveraenderlich', 'nummern_bleiben')")
                .as_int(),
            3);
}

// The identity of a contact must follow from its contents, so that two devices upgraded separately
// arrive at the same value.
TEST(Upgrade, SameContactGetsTheSameIdentityOnTwoDevices) {
  TempDir dir;
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    auto c = connect(dir / ("geraet" + std::to_string(i)) / "fendrel.sqlite");
    migrationsdienste::migrate(c, 56);
    // The extra contact on the second device shifts the row id of 'Müller GmbH' from 1 to 2, so an
    // identity built on row ids would differ.
    if (i == 1) c.execute("INSERT INTO kontakte (name) VALUES ('Zuerst')");
    c.execute("INSERT INTO kontakte (name, ort, land) VALUES ('Müller GmbH', 'Köln', 'DE')");
    c.commit();
    migrationsdienste::migrate(c);
    ids[i] = c.scalar("SELECT global_id FROM kontakte WHERE name = 'Müller GmbH'").as_text();
    // One 'zustand' entry per contact: one on the first device, two on the second.
    EXPECT_EQ(c.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'kontakt' AND feld = 'zustand'").as_int(),
              i + 1);
  }
  // Checking the length first rules out that the two identities match merely because both are
  // empty.
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_EQ(ids[0], ids[1]);
}

// Starts at version 32 so that both the correction of closings in step 033 and the identities of
// step 056 work on the same rows.
TEST(Upgrade, CashBookIdentitiesAndRecomputedClosings) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 32);
  c.execute("INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents) VALUES ('2024-01-05', 'einlage', 'Start', 10000)");
  // With a computed balance of 10000, January is off by 1000 and February is right, so exactly one
  // closing needs correcting.
  c.execute("INSERT INTO kasse_abschluss (monat, bestand_cents) VALUES ('2024-01', 9000), ('2024-02', 10000)");
  // Two kinds of pointer for the same peer, one numeric and one text; both have to be reset, each
  // to its own start value.
  c.execute("INSERT INTO verbund_stand (schluessel, wert) VALUES ('gesehen:p1', '17'), ('gesehen-zeile:p1', 'x')");
  c.commit();
  Schrittdienste s = migrationsdienste::dienste();
  s.endbestand_voll = [](Connection&, const std::string&) { return std::int64_t{10000}; };
  s.abschluss_zustand = [](Connection&, const std::string& monat) {
    return "{\"monat\": \"" + monat + "\", \"bestand_cents\": 10000}";
  };
  s.abschluss_plausibel = [](const std::string& j) { return j.find("2024-02") != std::string::npos; };
  migrate(c, s);
  // 033: the computed balance wins, one journal row for the one that differed
  EXPECT_EQ(c.scalar("SELECT group_concat(bestand_cents) FROM kasse_abschluss").as_text(), "10000,10000");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM verbund_journal WHERE feld = 'kasse_abschluss_korrigiert' AND "
                     "schluessel = 'kasse-abschluss:2024-01'")
                .as_int(),
            1);
  // The closings were inserted without a closing time, so the upgrade must have filled it in for
  // both.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM kasse_abschluss WHERE abgeschlossen_am IS NULL").as_int(), 0);
  // 056: identities, journal, consistent closings only, pointers reset
  auto gid = c.scalar("SELECT global_id FROM kasse_bewegungen").as_text();
  // Cash movements have identities of 36 characters, unlike the 32 of contacts and invoices.
  EXPECT_EQ(gid.size(), 36u);
  EXPECT_EQ(c.scalar("SELECT altbestand FROM kasse_bewegungen").as_int(), 1);
  EXPECT_EQ(c.scalar("SELECT count(*) FROM verbund_journal WHERE tabelle = 'kasse' AND schluessel = ?", {gid}).as_int(), 1);
  // January was refused by the plausibility rule and stays without a stored state, although its
  // balance was corrected; February has one.
  EXPECT_TRUE(c.scalar("SELECT stand_json FROM kasse_abschluss WHERE monat = '2024-01'").is_null());
  EXPECT_FALSE(c.scalar("SELECT stand_json FROM kasse_abschluss WHERE monat = '2024-02'").is_null());
  // '-' sorts before ':', so 'gesehen-zeile:p1' comes first. Its 'x' became an empty string and
  // the 17 became 0, giving "|0". A NULL would be skipped by group_concat and give just "0".
  EXPECT_EQ(c.scalar("SELECT group_concat(wert, '|') FROM (SELECT wert FROM verbund_stand WHERE schluessel LIKE "
                     "'gesehen%' ORDER BY schluessel)")
                .as_text(),
            "|0");
  // counters are reserved per entry and never repeat
  EXPECT_EQ(c.scalar("SELECT count(DISTINCT zaehler) = count(*) FROM verbund_journal").as_int(), 1);
}

// Starts at version 68 with one document per case: a and k carry findings that no longer hold, t
// has a question already answered by hand, and a and b hang on bank bookings.
TEST(Upgrade, FindingsWithdrawnAndStalePaymentLinks) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 68);
  auto a = dokument(c, "a");
  auto b = dokument(c, "b");
  auto k = dokument(c, "k");
  auto t = dokument(c, "t");
  // The gross amount is there, so MISSING_AMOUNTS falls away. The DATE entry must survive, and as
  // it is only "info" the status still becomes OK.
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, gross_amount_cents, validation_status, "
      "validation_errors) VALUES (?, 'RECEIPT', 1, 500, 'WARNING', '[{\"code\": \"MISSING_AMOUNTS\", \"severity\": "
      "\"warning\"}, {\"code\": \"DATE\", \"severity\": \"info\"}]')",
      {a});
  // A bank document with a totals warning as its sole finding; once that is withdrawn, the
  // document may leave the review list.
  c.execute(
      "INSERT INTO extractions (document_id, document_type, confidence, validation_status, validation_errors) VALUES "
      "(?, 'BANK_DOCUMENT', 1, 'WARNING', '[{\"code\": \"TOTALS_MISMATCH\", \"severity\": \"warning\"}]')",
      {k});
  c.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"validation_warning\"]' WHERE id IN (?, ?)",
            {a, k});
  c.execute("UPDATE documents SET status = 'NEEDS_REVIEW', review_reasons = '[\"bon_oder_rechnung\"]' WHERE id = ?", {t});
  // The type was set by a correction, which settles 'bon_oder_rechnung' and lets t go to
  // PROCESSED.
  c.execute(
      "INSERT INTO corrections (document_id, scope, field_name, corrected_value) VALUES (?, 'extraction', "
      "'document_type', 'RECEIPT')",
      {t});
  c.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE00', 'B', 'Giro')");
  // The bookings differ in two ways: the first is linked automatically and its share below covers
  // 4000 of 10000 cents, the second is linked by hand and covered in full. The first loses its
  // document, the second keeps it.
  c.execute(
      "INSERT INTO buchungen (id, konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id, zuordnung) VALUES "
      "(1, 1, '2024-01-01', -10000, 'h1', ?1, 'auto'), (2, 1, '2024-01-02', -3000, 'h2', ?2, 'hand')",
      {a, b});
  c.execute("INSERT INTO zahlungsanteile (buchung_id, document_id, betrag_cents) VALUES (1, ?1, -4000), (2, ?2, -3000)",
            {a, b});
  c.commit();
  migrationsdienste::migrate(c);
  auto e = c.query_one("SELECT validation_status, validation_errors FROM extractions WHERE document_id = ?", {a});
  EXPECT_EQ((*e)[0].as_text(), "OK");
  EXPECT_EQ((*e)[1].as_text(), "[{\"code\": \"DATE\", \"severity\": \"info\"}]");
  EXPECT_EQ(c.scalar("SELECT status || review_reasons FROM documents WHERE id = ?", {a}).as_text(), "PROCESSED[]");
  EXPECT_EQ(c.scalar("SELECT status || review_reasons FROM documents WHERE id = ?", {k}).as_text(), "PROCESSED[]");
  EXPECT_EQ(c.scalar("SELECT status || review_reasons FROM documents WHERE id = ?", {t}).as_text(), "PROCESSED[]");
  EXPECT_TRUE(c.scalar("SELECT document_id FROM buchungen WHERE id = 1").is_null());
  EXPECT_EQ(c.scalar("SELECT document_id FROM buchungen WHERE id = 2").as_int(), b);
}

// Both documents have the same text, so the different outcome can only come from the stored rows,
// where the source is 'text' for a and 'hand' for b.
TEST(Upgrade, DiscountPeriodsReadAgainExceptByHand) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 31);
  auto a = dokument(c, "a", "a.pdf", "2 % Skonto bei Zahlung binnen 10 Tagen, netto 30 Tage");
  auto b = dokument(c, "b", "b.pdf", "2 % Skonto bei Zahlung binnen 10 Tagen, netto 30 Tage");
  // For a the two periods are stored the wrong way round, 30 days for the discount and 10 for
  // payment, while the text says 10 and 30.
  c.execute("INSERT INTO skonto (document_id, satz_hundertstel, frist_tage, zahlungsziel_tage, quelle) VALUES "
            "(?1, 200, 30, 10, 'text'), (?2, 300, 14, NULL, 'hand')",
            {a, b});
  c.commit();
  Schrittdienste s = migrationsdienste::dienste();
  // The rate has a third decimal to pin the rounding: 2.005 percent becomes 201 hundredths, not
  // 200.
  s.skonto_erkenne = [](const std::string&) {
    return std::optional<SkontoLesung>(SkontoLesung{"2.005", 10, std::nullopt, 30});
  };
  migrate(c, s);
  EXPECT_EQ(c.scalar("SELECT satz_hundertstel || '/' || frist_tage || '/' || zahlungsziel_tage FROM skonto WHERE "
                     "document_id = ?",
                     {a})
                .as_text(),
            "201/10/30");
  // The payment term of b is NULL and is left out of the string, because || with a NULL operand
  // yields NULL.
  EXPECT_EQ(c.scalar("SELECT satz_hundertstel || '/' || frist_tage FROM skonto WHERE document_id = ?", {b}).as_text(),
            "300/14");
  auto j = c.query_one("SELECT tabelle, schluessel, feld, wert_json FROM verbund_journal WHERE feld = 'skonto_frist_korrigiert'");
  ASSERT_TRUE(j);
  // The columns are read by position: table, key, and the value at index 3. The key is the sha
  // "a", not the row id, and the value is a JSON string, hence the quotes inside it.
  EXPECT_EQ((*j)[0].as_text(), "beleg");
  EXPECT_EQ((*j)[1].as_text(), "a");
  EXPECT_EQ((*j)[3].as_text(),
            "\"Skontofrist aus dem Belegtext neu gelesen, die Klausel bindet jetzt statt der Satzposition (C-2).\"");
}

// Stops twice on the way, at 44 and 53, because each table needs its rows in place before its own
// change comes.
TEST(Upgrade, RebuiltTypesAndDecisionSources) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 44);
  c.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_MIETE', 'Miete', 'AUSGABE')");
  // At version 44 the direction 'KEINE' is still refused. The same INSERT succeeds after the
  // upgrade, which shows that the table takes the new value.
  EXPECT_THROW(c.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_X', 'X', 'KEINE')"), DbFehler);
  c.commit();
  migrationsdienste::migrate(c, 53);
  auto a = dokument(c, "a");
  c.execute("INSERT INTO euer_posten (document_id, posten) VALUES (?, 'buero')", {a});
  c.commit();
  migrationsdienste::migrate(c);
  EXPECT_EQ(c.scalar("SELECT name || richtung FROM belegtypen").as_text(), "MieteAUSGABE");
  c.execute("INSERT INTO belegtypen (kennung, name, richtung) VALUES ('EIGEN_X', 'X', 'KEINE')");
  // A posting that existed before the upgrade counts as decided by hand.
  EXPECT_EQ(c.scalar("SELECT quelle FROM euer_posten").as_text(), "hand");
  // existing documents keep an empty period: it is derived from the document date
  EXPECT_TRUE(c.scalar("SELECT buchungsperiode FROM documents").is_null());
  c.commit();
}

// A small stock with one row of each kind, linked to one another, goes through the steps after 57,
// which must derive their own records from it.
TEST(Upgrade, FederationStepsOnAnExistingStock) {
  TempDir dir;
  auto c = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(c, 57);
  auto a = dokument(c, "a");
  c.execute("INSERT INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE02', 'B', 'Giro')");
  c.execute("INSERT INTO auszuege (id, konto_id, von, bis, profil) VALUES (1, 1, '2024-01-01', '2024-01-31', 'camt')");
  c.execute(
      "INSERT INTO buchungen (id, konto_id, auszug_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) VALUES "
      "(1, 1, 1, '2024-01-03', -500, 'h1', ?)",
      {a});
  // The person is also the default, and the extraction below is assigned to them; these are the
  // three facts counted in personen_verbund_zustand.
  c.execute("INSERT INTO personen (id, name, vorgabe) VALUES (1, 'Anna', 1)");
  c.execute("INSERT INTO extractions (document_id, document_type, confidence, person_id) VALUES (?, 'RECEIPT', 1, 1)", {a});
  c.commit();
  migrationsdienste::migrate(c);
  EXPECT_EQ(c.scalar("SELECT group_concat(version) FROM finanzverbund_schema").as_text(), "1,2");
  // The one booking belongs to the one statement through auszug_id, which makes one membership.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM bankauszug_mitglieder").as_int(), 1);
  // The keys are built from contents instead of row ids: the IBAN for the account, IBAN#row hash
  // for the booking, and a JSON list of IBAN, start and end for the statement.
  EXPECT_EQ(c.scalar("SELECT group_concat(tabelle || '=' || schluessel, ' ') FROM (SELECT * FROM "
                     "bankverbund_revisionen ORDER BY tabelle)")
                .as_text(),
            "bankauszug=[\"DE02\", \"2024-01-01\", \"2024-01-31\"] bankbuchung=DE02#h1 bankkonto=DE02");
  EXPECT_EQ(c.scalar("SELECT count(*) FROM personen_verbund_zustand").as_int(), 3);  // person, default, assignment
  EXPECT_EQ(c.scalar("SELECT count(*) FROM finanzrelationen_stand WHERE art = 'beleg' AND key = 'a'").as_int(), 1);
  // Upgrading records no decisions on conflicts of its own accord.
  EXPECT_EQ(c.scalar("SELECT count(*) FROM finanzkonflikt_entscheidungen").as_int(), 0);
}

}  // namespace
}  // namespace fendrel::db
