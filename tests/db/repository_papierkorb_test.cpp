// Trash, deletion for good, business state and receipt decision.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db/repo_fixture.hpp"
#include "fendrel/core/journal.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;
// std::int64_t is long on some platforms and long long on others; the cast gives the bound ids one
// type on both.
long long L(std::int64_t v) { return static_cast<long long>(v); }

// SQLite commit hook. n is the counter handed over at registration; returning 0 lets the commit go
// on, anything else would turn it into a rollback.
int zaehle_commit(void* n) {
  ++*static_cast<int*>(n);
  return 0;
}

// Far more ids than one portion are passed, mixed with two that are already in the trash and fifty
// that do not exist. The commit count shows that the portions share a transaction.
TEST_F(RepoTest, SoftDeleteWorksInPortionsOfOneTransaction) {
  std::vector<std::int64_t> ids;
  conn.begin();
  for (int i = 0; i < 1150; ++i) {
    ids.push_back(register_document(conn, "s" + std::to_string(i), "f", "p", "o", 1, "m"));
  }
  conn.commit();
  for (int i = 0; i < 50; ++i) ids.push_back(100000 + i);  // unknown ids
  soft_delete(conn, {ids[0], ids[1]});
  auto erste_zeit = conn.scalar("SELECT deleted_at FROM documents WHERE id = ?", {L(ids[0])}).as_text();
  // Backdates the first trashed document, so that a second soft_delete overwriting its time would
  // be noticed below.
  conn.execute("UPDATE documents SET deleted_at = '2000-01-01 00:00:00' WHERE id = ?", {L(ids[0])});
  conn.commit();

  int commits = 0;
  // Registered only after the setup has committed, so the counter sees nothing but the commits of
  // the next soft_delete.
  sqlite3_commit_hook(conn.handle(), zaehle_commit, &commits);
  // 1150 documents less the 2 already in the trash makes 1148; the 50 unknown ids add nothing.
  EXPECT_EQ(soft_delete(conn, ids), 1148);
  // The hook holds a pointer to a local variable, so it is taken off before that variable goes out
  // of scope.
  sqlite3_commit_hook(conn.handle(), nullptr, nullptr);
  EXPECT_EQ(commits, 2);  // the move, then the notes
  EXPECT_EQ(deleted_count(conn), 1150);
  EXPECT_EQ(conn.scalar("SELECT deleted_at FROM documents WHERE id = ?", {L(ids[0])}).as_text(),
            "2000-01-01 00:00:00");
  EXPECT_FALSE(erste_zeit.empty());
  // a note for every existing id, the already trashed ones included
  EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT sha256) FROM verbund_vermerke WHERE aktion = 'papierkorb'").as_int(),
            1150);
  EXPECT_EQ(soft_delete(conn, {}), 0);
}

TEST_F(RepoTest, RestoreCountsFoundDocumentsAndNotesThem) {
  auto aktiv = beleg("a.pdf");
  auto weg = beleg("b.pdf");
  soft_delete(conn, {weg});
  // The count is of documents found, not of documents moved: an active one counts as 1, while the
  // unknown 999 in the next call adds nothing.
  EXPECT_EQ(restore(conn, {aktiv}), 1);
  EXPECT_EQ(restore(conn, {weg, 999}), 1);
  EXPECT_EQ(deleted_count(conn), 0);
  // One note from each call: the document that was active all along is noted as well.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM verbund_vermerke WHERE aktion = 'wiederhergestellt'").as_int(), 2);
  EXPECT_EQ(conn.scalar("SELECT geraet FROM verbund_vermerke LIMIT 1").as_text(), "");
}

TEST_F(RepoTest, TrashListsNewestFirstAndHonourTheLimit) {
  auto a = mit_extraktion("a.pdf", extraktion("A"));
  auto b = beleg("b.pdf");
  auto c = beleg("c.pdf");
  soft_delete(conn, {a, b, c});
  // Only b gets an older time. a and c were trashed by the same call, so when their times are
  // equal the higher id has to come first.
  conn.execute("UPDATE documents SET deleted_at = '2024-01-01 00:00:00' WHERE id = ?", {L(b)});
  conn.commit();
  auto rows = list_deleted(conn);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["id"].as_int(), c);
  EXPECT_EQ(rows[1]["id"].as_int(), a);
  EXPECT_EQ(rows[1]["supplier"].as_text(), "A");
  EXPECT_EQ(rows[2]["id"].as_int(), b);
  // A limit of 0 means no rows here, not an unlimited list.
  EXPECT_TRUE(list_deleted(conn, 0).empty());
  EXPECT_EQ(list_deleted(conn, 2).size(), 2u);
  EXPECT_EQ(deleted_ids(conn), (std::vector<std::int64_t>{c, a, b}));
}

// The original is purged while another document is still marked as its duplicate, so the mark has
// to go along with the row it points to.
TEST_F(RepoTest, PurgeDeletesOnlyTrashedAndClearsDuplicateMarks) {
  auto original = mit_extraktion("o.pdf", extraktion("O"));
  auto doppel = beleg("d.pdf");
  set_duplicate(conn, doppel, original);
  conn.commit();
  EXPECT_FALSE(purge(conn, original));  // not in the trash
  soft_delete(conn, {original});
  // A successful purge returns the stored path of the deleted document; for one outside the trash
  // the result is empty and nothing is deleted.
  EXPECT_EQ(purge(conn, original), "dokumente/o.pdf");
  EXPECT_FALSE(get_document(conn, original));
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM extractions").as_int(), 0);
  // The duplicate itself survives and only loses its reference to the purged original.
  EXPECT_FALSE(get_document(conn, doppel)->duplicate_of);
}

// One document that the database refuses to delete must not keep the others of the same call from
// being purged.
TEST_F(RepoTest, PurgeManyFallsBackToSingleDeletionsForAProtectedDocument) {
  auto a = beleg("a.pdf");
  auto b = beleg("b.pdf");
  auto geschuetzt = beleg("g.pdf");
  auto aktiv = beleg("x.pdf");
  soft_delete(conn, {a, b, geschuetzt});
  // a draft invoice refers to the document without a cascading key
  conn.execute("INSERT INTO rechnungen (entwurf_kennung, document_id) VALUES ('e1', ?)", {L(geschuetzt)});
  conn.commit();
  // The list holds a twice, one document held by an invoice and one that is not in the trash. Only
  // a and b are deleted, and each appears once in the result.
  auto weg = purge_many(conn, {a, geschuetzt, a, b, aktiv});
  EXPECT_EQ(weg, (std::map<std::int64_t, std::string>{{a, "dokumente/a.pdf"}, {b, "dokumente/b.pdf"}}));
  EXPECT_EQ(deleted_ids(conn), std::vector<std::int64_t>{geschuetzt});
  EXPECT_TRUE(get_document(conn, aktiv));
  // The refused deletion must not leave a transaction open behind it.
  EXPECT_FALSE(conn.in_transaction());
}

// A status change reaches the journal by one of two ways: finance documents go together into one
// manifest, the others get a field entry each. No document may be written both ways.
TEST_F(RepoTest, WorkflowStatusJournalsWhatTheFinanceActionDoesNotCarry) {
  auto finanz = beleg("f.pdf");
  auto ohne = beleg("o.pdf");
  // This row is what makes f.pdf a finance document; its key is the document's checksum. o.pdf has
  // no such row.
  conn.execute("INSERT INTO finanzrelationen_stand (art, key, wert_json) VALUES ('beleg', 'sha-f.pdf', '{}')");
  conn.commit();
  EXPECT_EQ(set_workflow_status(conn, {finanz, ohne}, models::WorkflowStatus::PAID), 2);
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents WHERE workflow_status = 'PAID'").as_int(), 2);
  auto rows = conn.query("SELECT schluessel, feld, wert_json FROM verbund_journal WHERE tabelle <> 'finanzrelation'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0].as_text(), "sha-o.pdf");
  EXPECT_EQ(rows[0][1].as_text(), "workflow_status");
  EXPECT_EQ(rows[0][2].as_text(), "\"PAID\"");
  // the finance document's status travels in the action's one manifest
  auto manifest = util::loads(
      conn.scalar("SELECT wert_json FROM verbund_journal WHERE tabelle = 'finanzrelation' AND feld = 'zustand'")
          .as_text());
  ASSERT_EQ(manifest["objekte"].size(), 1u);
  EXPECT_EQ(manifest["objekte"][0]["key"], "sha-f.pdf");
  EXPECT_EQ(manifest["objekte"][0]["wert"]["status"], "PAID");
  // One field entry for o.pdf plus one manifest for f.pdf.
  EXPECT_EQ(journalzeilen(), 2);

  // an extraction type with financial effect makes a finance document too
  auto rechnung = mit_extraktion("r.pdf", extraktion("R"));
  auto sonst = extraktion("S");
  sonst.document_type = models::DocumentType::OTHER;
  auto anderes = mit_extraktion("s.pdf", sonst);
  set_workflow_status(conn, {rechnung, anderes}, models::WorkflowStatus::DONE);
  // Two more rows on top of the 2: r.pdf goes into a new manifest, s.pdf with type OTHER gets a
  // field entry.
  EXPECT_EQ(journalzeilen(), 4);
  EXPECT_EQ(conn.scalar("SELECT schluessel FROM verbund_journal WHERE tabelle <> 'finanzrelation' ORDER BY id DESC "
                        "LIMIT 1")
                .as_text(),
            "sha-s.pdf");

  {
    // Journalling is muted while this object lives, hence the inner block. The status is still
    // written, but the row count stays at 4.
    journal::Stumm stumm;  // foreign entries being applied
    set_workflow_status(conn, {ohne}, models::WorkflowStatus::OPEN);
  }
  EXPECT_EQ(journalzeilen(), 4);
  EXPECT_EQ(get_document(conn, ohne)->workflow_status, models::WorkflowStatus::OPEN);
  EXPECT_EQ(set_workflow_status(conn, {}, models::WorkflowStatus::OPEN), 0);
}

TEST_F(RepoTest, ReceiptDecisionJournalsOutsideTheFinanceState) {
  auto a = beleg("a.pdf");
  set_beleg_art(conn, a, "KEIN_BELEG");
  // Taking the decision back is a change too and is journalled as JSON null.
  set_beleg_art(conn, a, std::nullopt);
  EXPECT_FALSE(get_document(conn, a)->beleg_art);
  auto werte = conn.query("SELECT wert_json FROM verbund_journal WHERE feld = 'beleg_art' ORDER BY id");
  ASSERT_EQ(werte.size(), 2u);
  EXPECT_EQ(werte[0][0].as_text(), "\"KEIN_BELEG\"");
  EXPECT_EQ(werte[1][0].as_text(), "null");

  auto f = beleg("f.pdf");
  conn.execute("INSERT INTO finanzrelationen_stand (art, key, wert_json) VALUES ('beleg', 'sha-f.pdf', '{}')");
  conn.commit();
  set_beleg_art(conn, f, "BELEG");
  EXPECT_EQ(get_document(conn, f)->beleg_art, "BELEG");
  // Two entries from a.pdf plus the one finance record for f.pdf.
  EXPECT_EQ(journalzeilen(), 3);  // the action's record carries it, no field entry of its own
  EXPECT_EQ(conn.scalar("SELECT tabelle FROM verbund_journal ORDER BY id DESC LIMIT 1").as_text(), "finanzrelation");
}

}  // namespace
}  // namespace fendrel::db
