// The real value rules plugged into the data steps of an old database.
#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/util/json.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

#include <atomic>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fendrel {
namespace {

// Right after the first set-up several requests open the fresh database at
// once: every one of them migrates it or finds it migrated, none fails.
TEST(Migrationsdienste, ConnectionsMigratingAtOnceAllSucceed) {
  // Each round takes a new folder, because the threads can only compete for the migration while
  // the database is still unmigrated.
  for (int runde = 0; runde < 3; ++runde) {
    test::TempDir dir;
    // Opened and dropped at once, before the threads start, so that they meet on an existing
    // database and compete over the migration.
    db::connect(dir / "fendrel.sqlite");
    std::vector<std::string> fehler;
    std::mutex m;
    std::vector<std::thread> faeden;
    for (int i = 0; i < 6; ++i)
      faeden.emplace_back([&] {
        // An exception leaving a thread function would end the whole test program, so it is caught
        // here and its message kept under the mutex.
        try {
          auto c = db::connect(dir / "fendrel.sqlite");
          migrationsdienste::migrate(c);
        } catch (const std::exception& e) {
          std::lock_guard g(m);
          fehler.push_back(e.what());
        }
      });
    // After the joins no thread writes to fehler any more, so it can be read without the lock.
    for (auto& t : faeden) t.join();
    // Comparing with an empty list, instead of checking empty(), prints the messages of the failed
    // threads.
    EXPECT_EQ(fehler, std::vector<std::string>{}) << "Runde " << runde;
    EXPECT_EQ(db::connect(dir / "fendrel.sqlite").scalar("PRAGMA user_version").as_int(), db::schema_version());
  }
}

TEST(Migrationsdienste, OldStockIsCleanedByTheRealRules) {
  test::TempDir dir;
  auto c = db::connect(dir / "fendrel.sqlite");
  // Stops at version 9, so the rows below are written in the old schema and the later data steps
  // find them as old stock.
  migrationsdienste::migrate(c, 9);
  // The returned id links the extraction to its document. It has to be read right after the
  // insert, since the next insert on this connection changes it.
  auto dokument = [&](const std::string& sha, const std::string& text) {
    c.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, ocr_text) "
        "VALUES (?, 'a.pdf', 'a.pdf', '/in', 1, '2024-01-01', ?)",
        {sha, text});
    return c.last_insert_rowid();
  };
  // The supplier stored for this one is the placeholder 'n/a', which the migration has to turn
  // into NULL.
  auto platzhalter = dokument("a", "Quittung 10,00");
  // Only the text carries the reverse charge clause; the extraction below holds neither a tax
  // reason nor a gross amount.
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

  // Without a target version the migration runs through to the current schema.
  migrationsdienste::migrate(c);
  EXPECT_EQ(c.scalar("PRAGMA user_version").as_int(), db::schema_version());
  EXPECT_TRUE(c.scalar("SELECT supplier FROM extractions WHERE document_id = ?", {platzhalter}).is_null());
  EXPECT_EQ(c.scalar("SELECT steuergrund FROM extractions WHERE document_id = ?", {rc}).as_text(), "REVERSE_CHARGE");
  // No gross amount was stored. Under reverse charge the invoice shows no tax, so the gross equals
  // the net of 5000 cents.
  EXPECT_EQ(c.scalar("SELECT gross_amount_cents FROM extractions WHERE document_id = ?", {rc}).as_int(), 5000);
}

// An old database at some version, migrated with the program's services.
class AltBestand : public ::testing::Test {
 protected:
  // Has to be called first in a test: dokument and wert use conn_ without checking that it holds a
  // connection.
  db::Connection& bei(int version) {
    conn_.emplace(db::connect(dir_ / "fendrel.sqlite"));
    migrationsdienste::migrate(*conn_, version);
    return *conn_;
  }
  // The text in extra goes into the SQL as it stands and must be a valid SET list for columns that
  // exist at the chosen version. Nothing is committed here; the tests do that before they migrate.
  std::int64_t dokument(const std::string& sha, const std::string& text, const std::string& typ,
                        const std::string& status = "PROCESSED", const std::string& extra = "") {
    auto& c = *conn_;
    c.execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, ocr_text, status) "
        "VALUES (?, ?, 'x', '/in', 1, '2024-01-01', ?, ?)",
        {sha, sha + ".pdf", text, status});
    auto id = c.last_insert_rowid();
    c.execute("INSERT INTO extractions (document_id, document_type, confidence) VALUES (?, ?, 1)", {id, typ});
    // An empty list would leave an UPDATE with nothing after SET, which is a syntax error.
    if (!extra.empty()) c.execute("UPDATE extractions SET " + extra + " WHERE document_id = ?", {id});
    return id;
  }
  db::Wert wert(const std::string& sql, const std::vector<db::Wert>& p = {}) { return conn_->scalar(sql, p); }

  // Declared before conn_ and therefore destroyed after it, so the connection is closed before the
  // folder goes.
  test::TempDir dir_;
  std::optional<db::Connection> conn_;
};

TEST_F(AltBestand, PaymentKindsOfEveryDocumentIncludingTrashed) {
  // Starts at 20 and migrates to 21 only, so the results come from that one step and not from
  // later ones.
  auto& c = bei(20);
  auto karte = dokument("k", "Summe 12,00 EUR girocard kontaktlos", "RECEIPT");
  // The text says nothing about payment; the stored IBAN is what makes this a transfer.
  auto ueberw = dokument("u", "Rechnung Nr. 7", "INCOMING_INVOICE", "PROCESSED", "iban = 'DE89370400440532013000'");
  // Contains the word "bar", but a bank document gets no payment kind from its text and ends as
  // "unbekannt".
  auto bank = dokument("b", "Kontoauszug bar Einzahlung", "BANK_DOCUMENT");
  auto geloescht = dokument("g", "Barzahlung", "RECEIPT");
  // In the trash, but still given its payment kind by the migration, as the check for "bar" below
  // shows.
  c.execute("UPDATE documents SET deleted_at = datetime('now') WHERE id = ?", {geloescht});
  c.commit();
  migrationsdienste::migrate(c, 21);
  auto art = [&](std::int64_t id) { return wert("SELECT zahlungsart FROM extractions WHERE document_id = ?", {id}).as_text(); };
  EXPECT_EQ(art(karte), "karte");
  EXPECT_EQ(art(ueberw), "ueberweisung");
  EXPECT_EQ(art(bank), "unbekannt");
  EXPECT_EQ(art(geloescht), "bar");
  EXPECT_EQ(wert("PRAGMA user_version").as_int(), 21);
}

TEST_F(AltBestand, DiscountAgreementsOfActiveInvoicesFromTheirText) {
  auto& c = bei(22);
  // Two day counts in one sentence: 21 is the payment term, 7 the discount period. Reading them in
  // the order they appear would swap them.
  const std::string klausel = "Zahlbar innerhalb von 21 Tagen netto, bei Zahlung innerhalb von 7 Tagen 3 % Skonto";
  auto rechnung = dokument("r", klausel, "INCOMING_INVOICE");
  auto ohne = dokument("o", "Zahlbar sofort", "OUTGOING_INVOICE");
  // The same clause in a receipt, and below in a trashed invoice, must give no agreement; so only
  // type and deletion can keep these two out.
  auto bon = dokument("q", klausel, "RECEIPT");
  auto geloescht = dokument("g", klausel, "OUTGOING_INVOICE");
  c.execute("UPDATE documents SET deleted_at = datetime('now') WHERE id = ?", {geloescht});
  c.commit();
  migrationsdienste::migrate(c, 23);
  auto z = c.query_one("SELECT * FROM skonto WHERE document_id = ?", {rechnung});
  ASSERT_TRUE(z);
  // The rate is kept in hundredths of a percent, so 3 % is stored as 300.
  EXPECT_EQ((*z)["satz_hundertstel"].as_int(), 300);
  EXPECT_EQ((*z)["frist_tage"].as_int(), 7);
  EXPECT_EQ((*z)["zahlungsziel_tage"].as_int(), 21);
  // The clause gives a number of days and no calendar date.
  EXPECT_TRUE((*z)["frist_datum"].is_null());
  EXPECT_EQ((*z)["quelle"].as_text(), "text");
  EXPECT_EQ((*z)["status"].as_text(), "offen");
  // The one row is the active invoice's; the invoice without a clause, the receipt and the trashed
  // invoice have none.
  EXPECT_EQ(wert("SELECT count(*) FROM skonto").as_int(), 1) << ohne << bon;
}

TEST_F(AltBestand, DiscountPeriodsReadAgainOnlyWhereTheTextDecided) {
  auto& c = bei(31);
  const std::string klausel = "Zahlbar innerhalb von 21 Tagen netto, bei Zahlung innerhalb von 7 Tagen 3 % Skonto";
  auto text = dokument("t", klausel, "INCOMING_INVOICE");
  auto hand = dokument("h", klausel, "INCOMING_INVOICE");
  // Stored below as 14 and 30 days, just what its text says, so reading it again changes nothing
  // and must not reach the journal.
  auto gleich = dokument("s", "2 % Skonto innerhalb von 14 Tagen, 30 Tage netto", "INCOMING_INVOICE");
  // stored as an older reading that took the first day count of the sentence
  c.execute("INSERT INTO skonto (document_id, satz_hundertstel, frist_tage, zahlungsziel_tage, quelle) VALUES "
            "(?, 300, 21, NULL, 'text'), (?, 300, 21, NULL, 'hand'), (?, 200, 14, 30, 'text')",
            {text, hand, gleich});
  c.commit();
  migrationsdienste::migrate(c, 32);
  // Was 21 days with no payment term. In SQL, joining with NULL gives NULL, so this also shows
  // that both columns are filled.
  EXPECT_EQ(wert("SELECT frist_tage || '/' || zahlungsziel_tage FROM skonto WHERE document_id = ?", {text}).as_text(),
            "7/21");
  // Same text and same stored values as the first invoice, but entered by hand: the reading of the
  // text must not replace them.
  EXPECT_EQ(wert("SELECT frist_tage FROM skonto WHERE document_id = ?", {hand}).as_int(), 21);
  EXPECT_TRUE(wert("SELECT zahlungsziel_tage FROM skonto WHERE document_id = ?", {hand}).is_null());
  // Only a real change is journalled, under the sha of the document: "t" and neither "h" nor "s".
  auto journal = c.query("SELECT schluessel FROM verbund_journal WHERE feld = 'skonto_frist_korrigiert'");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0][0].as_text(), "t");
}

// Movements and cash receipts of January and February 2024, for the cash steps.
void kassenbestand(db::Connection& c, const std::function<std::int64_t(const std::string&, const std::string&,
                                                                      const std::string&, const std::string&)>& dok) {
  // The documents come in through dok because this free function cannot reach the protected helper
  // of the fixture. dok has to write to the same database as c.
  c.execute("INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents) VALUES "
            "('2024-01-05', 'einlage', 'Start', 10000), ('2024-02-03', 'entnahme', 'Privat', 2000)");
  // two cash receipts; one paid by card and one not processed stay out of the book
  dok("bon1", "RECEIPT", "PROCESSED", "zahlungsart = 'bar', document_date = '2024-01-10', gross_amount_cents = 1500, "
                                      "supplier = 'Bäckerei Groß'");
  // An expense paid in cash counts like a receipt: its 500 cents are part of the February balance.
  dok("bon2", "EXPENSE", "PROCESSED", "zahlungsart = 'bar', document_date = '2024-02-10', gross_amount_cents = 500");
  dok("karte", "RECEIPT", "PROCESSED", "zahlungsart = 'karte', document_date = '2024-01-11', gross_amount_cents = 999");
  dok("offen", "RECEIPT", "PENDING", "zahlungsart = 'bar', document_date = '2024-01-12', gross_amount_cents = 777");
  // taken in before any month was closed
  c.execute("UPDATE documents SET created_at = '2024-01-15 12:00:00'");
}

TEST_F(AltBestand, ClosedCashMonthsGetTheirRecomputedBalance) {
  auto& c = bei(32);
  kassenbestand(c, [&](auto sha, auto typ, auto status, auto extra) { return dokument(sha, "Beleg", typ, status, extra); });
  // January is right (100.00 - 15.00), February is not (85.00 - 20.00 - 5.00 = 60.00)
  c.execute("INSERT INTO kasse_abschluss (monat, bestand_cents) VALUES ('2024-01', 8500), ('2024-02', 9999)");
  c.commit();
  migrationsdienste::migrate(c, 33);
  // The inner query sorts by month, so the joined text has January first: 8500 unchanged, 9999
  // replaced by 6000.
  EXPECT_EQ(wert("SELECT group_concat(bestand_cents) FROM (SELECT bestand_cents FROM kasse_abschluss ORDER BY monat)")
                .as_text(),
            "8500,6000");
  auto journal = c.query("SELECT schluessel, wert_json FROM verbund_journal WHERE feld = 'kasse_abschluss_korrigiert'");
  // January was already right and leaves no entry.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0][0].as_text(), "kasse-abschluss:2024-02");
  // The entry keeps the balance before and after, so the correction can be traced.
  auto j = util::loads(journal[0][1].as_text());
  EXPECT_EQ(j["vorher_cents"], 9999);
  EXPECT_EQ(j["nachher_cents"], 6000);
}

TEST_F(AltBestand, ConsistentCashClosingsAreFrozenWithTheirLines) {
  auto& c = bei(55);
  kassenbestand(c, [&](auto sha, auto typ, auto status, auto extra) { return dokument(sha, "Beleg", typ, status, extra); });
  // Both closings with a correct balance lie after the receipts' arrival on 15 January, so bon1
  // and bon2 count in them. March has no lines of its own and should still stand at 6000.
  c.execute("INSERT INTO kasse_abschluss (monat, bestand_cents, abgeschlossen_am) VALUES "
            "('2024-01', 8500, '2024-02-01 09:00:00'), ('2024-02', 6000, '2024-03-01 09:00:00'), "
            "('2024-03', 1234, '2024-04-01 09:00:00')");
  c.commit();
  migrationsdienste::migrate(c, 56);
  auto stand = [&](const std::string& m) {
    auto w = wert("SELECT stand_json FROM kasse_abschluss WHERE monat = ?", {m});
    // Turns a missing snapshot into a JSON null, so that the tests can ask for an object or for
    // null alike.
    return w.is_null() ? util::Json(nullptr) : util::loads(w.as_text());
  };
  auto jan = stand("2024-01");
  ASSERT_TRUE(jan.is_object());
  // Nothing was closed before January, so it starts from zero and has no base month.
  EXPECT_EQ(jan["anfang_cents"], 0);
  EXPECT_TRUE(jan["basis"].is_null());
  // The deposit and bon1, in date order; the card payment and the unprocessed receipt of the same
  // month stay out.
  ASSERT_EQ(jan["zeilen"].size(), 2u);
  EXPECT_EQ(jan["zeilen"][0]["typ"], "bewegung");
  EXPECT_EQ(jan["zeilen"][1]["typ"], "beleg");
  EXPECT_EQ(jan["zeilen"][1]["schluessel"], "bon1");
  EXPECT_EQ(jan["zeilen"][1]["text"], "Bäckerei Groß");
  EXPECT_EQ(jan["bewegungen"].size(), 1u);
  // the stored text keeps umlauts as they are and the fields in their order
  auto roh = wert("SELECT stand_json FROM kasse_abschluss WHERE monat = '2024-01'").as_text();
  EXPECT_NE(roh.find("Bäckerei"), std::string::npos);
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix and with it the field order.
  EXPECT_EQ(roh.rfind("{\"monat\": \"2024-01\", \"bestand_cents\": 8500, \"abgeschlossen_am\"", 0), 0u);

  auto feb = stand("2024-02");
  ASSERT_TRUE(feb.is_object());
  // February continues from the balance January was closed with, and names that month as its base.
  EXPECT_EQ(feb["anfang_cents"], 8500);
  EXPECT_EQ(feb["basis"]["monat"], "2024-01");
  // A SHA-256 in hex has 64 characters; this one ties February to the January closing.
  EXPECT_EQ(feb["basis"]["abschluss_sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(feb["grundlage"].size(), 2u);  // from the day after the base month
  // The January deposit and the February withdrawal: unlike grundlage, this list also holds
  // movements from before the base month's end.
  EXPECT_EQ(feb["bewegungen"].size(), 2u);
  // March does not add up (8500 - 2500 = 6000, not 1234): it stays local, unjournalled
  EXPECT_TRUE(stand("2024-03").is_null());
  // The January and February closings; March, which has no snapshot, is not among them.
  EXPECT_EQ(wert("SELECT count(*) FROM verbund_journal WHERE tabelle = 'kasse_abschluss'").as_int(), 2);
  EXPECT_EQ(wert("SELECT count(*) FROM verbund_journal WHERE tabelle = 'kasse'").as_int(), 2);
}

TEST_F(AltBestand, ReceiptsArrivingAfterAClosingStayOutOfItsBalance) {
  auto& c = bei(32);
  c.execute("INSERT INTO kasse_bewegungen (datum, art, text, betrag_cents) VALUES ('2024-01-05', 'einlage', 'S', 10000)");
  auto spaet = dokument("spaet", "Beleg", "RECEIPT", "PROCESSED",
                        "zahlungsart = 'bar', document_date = '2024-01-20', gross_amount_cents = 3000");
  // Dated 20 January but taken in on 1 March, so the order of arrival and closing decides whether
  // it counts for January.
  c.execute("UPDATE documents SET created_at = '2024-03-01 10:00:00' WHERE id = ?", {spaet});
  c.execute("INSERT INTO kasse_abschluss (monat, bestand_cents) VALUES ('2024-01', 10000)");
  c.commit();
  migrationsdienste::migrate(c, 32);
  // closed before the receipt came: it is a late receipt, the balance stands
  c.execute("ALTER TABLE kasse_abschluss ADD COLUMN abgeschlossen_am TEXT");
  c.execute("UPDATE kasse_abschluss SET abgeschlossen_am = '2024-02-01 08:00:00'");
  // Column and version are set by hand, so the step to 33 does not run and the closing keeps the
  // balance inserted above.
  c.execute("PRAGMA user_version = 33");
  c.commit();
  EXPECT_EQ(migrationsdienste::dienste().endbestand_voll(c, "2024-01"), 10000);
  // February is not closed, yet the late receipt does not slip into its balance either: it carries
  // on January's 10000.
  EXPECT_EQ(migrationsdienste::dienste().endbestand_voll(c, "2024-02"), 10000);
  c.execute("UPDATE kasse_abschluss SET abgeschlossen_am = '2024-03-02 08:00:00'");
  // Now the month was closed a day after the receipt arrived, so it counts: 10000 - 3000 = 7000.
  // The uncommitted update is visible because the same connection reads it.
  EXPECT_EQ(migrationsdienste::dienste().endbestand_voll(c, "2024-01"), 7000);
}

}  // namespace
}  // namespace fendrel
