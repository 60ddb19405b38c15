/*
 * Checks the journal of decisions kept in verbund_journal: what writes a row, how rows are ordered
 * and paged, and when they receive a device id. Decisions are made through the repository
 * functions or the journal's own writers, then read back as entries or as the latest state of one
 * field. Rows that only another device could have sent are inserted directly. The tests also fix
 * how the journal behaves inside a caller's transaction and when a journal row cannot be written.
 */
#include "fendrel/core/journal.hpp"

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/logging_setup.hpp"
#include "fendrel/util/fs.hpp"

namespace fendrel::journal {
namespace {

using db::testing::RepoTest;
using util::Json;

class JournalTest : public RepoTest {
 protected:
  // Inserts a row past the journal's writers, so a test can choose time, counter, device and the
  // applied flag itself. The field is fixed to 'f', and wert is raw JSON text, so the default is
  // the number 1. It commits at once, along with whatever the connection has pending.
  void eintrag(const std::string& tabelle, const std::string& key, const std::string& zeit, std::int64_t zaehler,
               const std::string& geraet, int angewendet = 1, const std::string& wert = "1") {
    conn.execute(
        "INSERT INTO verbund_journal (tabelle, schluessel, feld, wert_json, zeit, zaehler, geraet, angewendet) VALUES "
        "(?, ?, 'f', ?, ?, ?, ?, ?)",
        {tabelle, key, wert, zeit, static_cast<long long>(zaehler), geraet, angewendet});
    conn.commit();
  }
};

TEST_F(JournalTest, TwentyDecisionsGiveTwentyRowsWithConsecutiveCounters) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(beleg("b" + std::to_string(i) + ".pdf"));
  // A single call covers all twenty documents, yet each one must get its own row and its own
  // counter value.
  EXPECT_EQ(db::set_workflow_status(conn, ids, models::WorkflowStatus::DONE), 20);
  auto rows = eintraege(conn);
  ASSERT_EQ(rows.size(), 20u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].zaehler, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].schluessel, "sha-b" + std::to_string(i) + ".pdf");  // in the order of the ids
    EXPECT_EQ(rows[i].wert, Json("DONE"));
    EXPECT_EQ(rows[i].tabelle, "dokument");
  }
  // the counter lives in the note, not in the rows
  conn.execute("DELETE FROM verbund_journal");
  conn.commit();
  // Twenty values were used up, so the next row gets 21 although the table is empty. A counter
  // taken from the highest remaining row would start again at 1 and reuse old values.
  EXPECT_TRUE(schreibe(conn, "schlagwort", "sha-b0.pdf", "Steuer", true));
  EXPECT_EQ(eintraege(conn)[0].zaehler, 21);
  EXPECT_EQ(lies_stand(conn, "zaehler"), "21");
}

TEST_F(JournalTest, EmptyKeysAndUnknownIdsWriteNothing) {
  EXPECT_FALSE(schreibe(conn, "dokument", "", "x", 1));
  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  // Id 999 belongs to no document and is skipped. It neither stops the ids after it nor counts in
  // the result, so two rows are written.
  EXPECT_EQ(schreibe_belege(conn, {a, 999, b}, "kategorie", "BELEG"), 2);
  EXPECT_EQ(schreibe_belege(conn, {}, "kategorie", "BELEG"), 0);
  EXPECT_EQ(pruefsummen(conn, {a, 999}), (std::map<std::int64_t, std::string>{{a, "sha-a.pdf"}}));
  EXPECT_EQ(journalzeilen(), 2);
  // non-ASCII stays as it is in the stored JSON
  schreibe(conn, "korrektur", "sha-a.pdf", "supplier", "Müller");
  EXPECT_EQ(conn.scalar("SELECT wert_json FROM verbund_journal ORDER BY id DESC LIMIT 1").as_text(), "\"Müller\"");
}

TEST_F(JournalTest, MutingScopesNestAndRestore) {
  auto a = beleg("a.pdf");
  EXPECT_FALSE(ist_stumm());
  {
    Stumm s;
    EXPECT_TRUE(ist_stumm());
    EXPECT_EQ(schreibe_belege(conn, {a}, "f", 1), 0);
    {
      // An Entscheidung inside a muted scope turns writing back on. When it ends, it restores the
      // state it found, which here is muted, instead of simply switching the journal on or off.
      Entscheidung e;
      EXPECT_FALSE(ist_stumm());
      EXPECT_EQ(schreibe_belege(conn, {a}, "f", 1), 1);
    }
    EXPECT_TRUE(ist_stumm());
    try {
      // The exception destroys the inner scope on its way out, and the outer muting must be back
      // afterwards.
      Entscheidung e;
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ist_stumm());
  }
  EXPECT_FALSE(ist_stumm());
  // Just the write inside the first Entscheidung left a row.
  EXPECT_EQ(journalzeilen(), 1);
}

TEST_F(JournalTest, OrderIsTimeCounterDevice) {
  // Inserted out of order on purpose. Time decides first, so 09:00 leads despite its counter 9. At
  // 10:00 the counter 4 precedes 5, and between the two rows with counter 5 the device name puts a
  // before b.
  eintrag("dokument", "k", "2026-01-01T10:00:00.000", 5, "b");
  eintrag("dokument", "k", "2026-01-01T10:00:00.000", 5, "a");
  eintrag("dokument", "k", "2026-01-01T09:00:00.000", 9, "z");
  eintrag("dokument", "k", "2026-01-01T10:00:00.000", 4, "z", 0);
  auto rows = eintraege(conn);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].geraet, "z");
  EXPECT_EQ(rows[1].zaehler, 4);
  EXPECT_EQ(rows[2].geraet, "a");
  EXPECT_EQ(rows[3].geraet, "b");
  EXPECT_LT(ordnung(Journaleintrag{}), ordnung(rows[0]));  // no time sorts first
  // The current state is the last row in that order, hence device b.
  EXPECT_EQ(stand(conn, "dokument", "k", "f")->geraet, "b");
  EXPECT_EQ(eintraege(conn, "2026-01-01T09:30:00.000", 1).size(), 1u);

  // a received, not yet applied row is newer but does not count as in effect
  eintrag("dokument", "k", "2027-01-01T00:00:00.000", 1, "fremd", 0);
  EXPECT_EQ(stand(conn, "dokument", "k", "f")->geraet, "fremd");
  // The final argument limits the search to applied rows, which passes over the newer one from
  // fremd.
  EXPECT_EQ(stand(conn, "dokument", "k", "f", true)->geraet, "b");
  EXPECT_FALSE(stand(conn, "dokument", "x", "f"));
}

TEST_F(JournalTest, PagesFollowRowIdsNotTimes) {
  for (int i = 0; i < 10; ++i) schreibe(conn, "dokument", "k" + std::to_string(i), "f", i);
  // Carries the oldest time but is inserted last and gets id 11. A reader that has come as far as
  // id 10 must still be given it, which paging by time would miss.
  eintrag("dokument", "alt", "2000-01-01T00:00:00.000", 1, "partner", 0);
  auto s = seite(conn, 10);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].schluessel, "alt");
  EXPECT_EQ(s[0].id, 11);
  // The third argument caps the page, here at 3 of the 11 rows.
  EXPECT_EQ(seite(conn, 0, 3).size(), 3u);
}

TEST_F(JournalTest, StampHandsOwnEntriesAndPerDeviceRowsToTheDevice) {
  EXPECT_EQ(geraet(conn), "");
  // These rows are written while the device has no id yet, so their device column stays empty
  // until setze_geraet fills it.
  schreibe(conn, "kasse", "g1", "zustand", Json::object());
  schreibe(conn, "korrektur", "sha", "supplier", "x");
  conn.execute("INSERT INTO import_entscheidungen (pfad, sha256, groesse, mtime, entscheidung, grund) VALUES "
               "('/a', 's', 1, 'm', 'uebersprungen', 'g')");
  auto doc = beleg("e.pdf");
  // The test makes no journal call for this posten. Its entry is expected only after setze_geraet,
  // under the document's checksum and with the new device id.
  conn.execute("INSERT INTO euer_posten (document_id, posten, gesetzt) VALUES (?, 'buero', '2024-01-02 10:00:00')",
               {static_cast<long long>(doc)});
  conn.commit();

  // The blanks around the id are trimmed before it is stored and stamped on the rows.
  setze_geraet(conn, "  geraet-1 ");
  EXPECT_EQ(geraet(conn), "geraet-1");
  EXPECT_EQ(conn.scalar("SELECT geraet FROM verbund_journal WHERE tabelle = 'kasse'").as_text(), "geraet-1");
  // a decision made before the device had its id travels like a later one
  EXPECT_EQ(conn.scalar("SELECT geraet FROM verbund_journal WHERE tabelle = 'korrektur'").as_text(), "geraet-1");
  EXPECT_EQ(conn.scalar("SELECT geraet FROM import_entscheidungen").as_text(), "geraet-1");
  auto posten = stand(conn, "dokument", "sha-e.pdf", "euer_posten");
  ASSERT_TRUE(posten);
  EXPECT_EQ(posten->wert, Json("buero"));
  EXPECT_EQ(posten->geraet, "geraet-1");
  // The 19 characters of the stored time have grown to 23, the length of the journal's form with
  // milliseconds, such as 2026-01-01T10:00:00.000. Times are compared in the order, so they need
  // one common form.
  EXPECT_EQ(posten->zeit->size(), 23u);

  auto vorher = journalzeilen();
  setze_geraet(conn, "geraet-1");
  EXPECT_EQ(journalzeilen(), vorher);  // no second back-stamp
  // An empty id is ignored and does not erase the one already set.
  setze_geraet(conn, "");
  EXPECT_EQ(geraet(conn), "geraet-1");
}

// Every fetch by a partner asks for unstamped entries first: the question
// and the stamp read the few unstamped rows through their index, not the
// whole journal.
TEST_F(JournalTest, UnstampedEntriesAreFoundThroughTheirIndex) {
  for (const auto* sql : {"SELECT 1 FROM verbund_journal WHERE geraet = '' LIMIT 1",
                          "UPDATE verbund_journal SET geraet = 'g' WHERE geraet = ''"}) {
    std::string plan;
    // Column 3 of SQLite's EXPLAIN QUERY PLAN holds the readable description of each step.
    for (const auto& z : conn.query(std::string("EXPLAIN QUERY PLAN ") + sql)) plan += z[3].as_text() + "\n";
    EXPECT_NE(plan.find("idx_journal_ungestempelt"), std::string::npos) << sql << "\n" << plan;
    // A full pass over an index is also reported as SCAN, so the index name alone would not prove
    // that only the matching rows are read.
    EXPECT_EQ(plan.find("SCAN verbund_journal"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST_F(JournalTest, StateWritersJoinTheCallersTransaction) {
  auto doc = beleg("a.pdf");
  // The rollback must take both writes with it, which shows that the writers do not commit by
  // themselves.
  conn.begin();
  schreibe_posten_zustand(conn, doc, Json{{"posten", "buero"}, {"anlage", nullptr}});
  schreibe_kasse(conn, "kasse", "g1", Json{{"betrag_cents", 5}});
  conn.rollback();
  EXPECT_EQ(journalzeilen(), 0);
  schreibe_posten_zustand(conn, doc, Json{{"posten", "buero"}});
  conn.commit();
  EXPECT_EQ(journalzeilen(), 1);
  // No booking has been created, so id 1 yields no key instead of an error.
  EXPECT_FALSE(buchungsschluessel(conn, 1));
}

TEST_F(JournalTest, ALostEntryIsLoggedAsWarningAndTheDecisionStays) {
  // Drops handlers that an earlier test may have left, so the log goes to this test's folder.
  logging_setup::handler_entfernen();
  logging_setup::setup_logging(dir / "logs");
  auto doc = beleg("a.pdf");
  // Makes every insert into the journal fail while the other tables stay writable.
  conn.execute(
      "CREATE TRIGGER journal_voll BEFORE INSERT ON verbund_journal BEGIN SELECT RAISE(ABORT, 'Platte voll'); END");
  conn.commit();
  // The decision still counts as done and is stored: a failing journal row must not undo it or
  // leave a transaction open.
  EXPECT_EQ(db::set_workflow_status(conn, {doc}, models::WorkflowStatus::SUBMITTED), 1);
  EXPECT_EQ(db::get_document(conn, doc)->workflow_status, models::WorkflowStatus::SUBMITTED);
  EXPECT_FALSE(conn.in_transaction());
  // Detaches the logger before the file is read and before the temporary folder goes away.
  logging_setup::handler_entfernen();
  auto log = util::read_file(dir / "logs" / "processing.log");
  EXPECT_NE(log.find("WARNING fendrel.journal: Journaleintrag für Beleg " + std::to_string(doc) +
                     " übersprungen (Feld workflow_status): Platte voll"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace fendrel::journal
