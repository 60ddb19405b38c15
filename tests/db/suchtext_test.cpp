// The list's word search through the trigram index over folded search
// texts: the same rows as testing every document's fields directly, also for
// documents whose index row is outdated.
#include "fendrel/db/suchtext.hpp"
#include "fendrel/run/migrationsdienste.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <tuple>

#include "db/repo_fixture.hpp"

namespace fendrel::db {
namespace {

using testing::RepoTest;
using Ids = std::vector<std::int64_t>;

long long L(std::int64_t v) { return static_cast<long long>(v); }

Ids ids(const std::vector<Zeile>& rows) {
  Ids out;
  for (const auto& r : rows) out.push_back(r["id"].as_int());
  return out;
}

std::int64_t markiert(Connection& c) { return c.scalar("SELECT COUNT(*) FROM dok_suche_offen").as_int(); }

class SuchtextTest : public RepoTest {
 protected:
  SuchtextTest() {
    auto e = extraktion("Bäckerei Groß");
    models::LineItem li;
    li.position = 1;
    li.description = "Straßenkarte";
    e.line_items.push_back(li);
    a = mit_extraktion("Rechnung_Müller.pdf", e);
    conn.execute("UPDATE documents SET stored_path = 'dokumente/2024/05/a.pdf', ocr_text = 'Drucker und Patrone' "
                 "WHERE id = ?",
                 {L(a)});
    auto eb = extraktion("Kiosk");
    eb.customer = "Anna";
    b = mit_extraktion("scan.jpg", eb);
    conn.execute("UPDATE documents SET stored_path = 'dokumente/2023/b.jpg', kamera = 'Pixel 7', "
                 "ocr_text = 'Tankquittung' WHERE id = ?",
                 {L(b)});
    // Two fields that would spell "abcde" if they ran together.
    auto ec = extraktion("Xyzab");
    ec.customer = "cdefg";
    c = mit_extraktion("c.heic", ec);
    conn.execute("UPDATE documents SET datei_art = 'foto', stored_path = 'c.heic' WHERE id = ?", {L(c)});
    conn.commit();
  }

  struct Fall {
    const char* suche;
    std::function<Ids()> erwartet;
  };
  std::vector<Fall> faelle() {
    return {
        {"müller", [&] { return Ids{a}; }},             // file name, case folded
        {"GROSS", [&] { return Ids{a}; }},              // ß folds to ss
        {"strassenkarte", [&] { return Ids{a}; }},      // line item
        {"2024", [&] { return Ids{a}; }},               // folder part of the stored path
        {"heic", [&] { return Ids{c}; }},               // file name, the folder part of c is empty
        {"pixel", [&] { return Ids{b}; }},              // camera
        {"An", [&] { return Ids{b}; }},                 // short word: Anna, Tankquittung
        {"Druckerpatrone", [&] { return Ids{a}; }},     // nothing whole, then head and tail
        {"Patrone Tankquittung", [] { return Ids{}; }},  // every word must occur
        {"abcde", [] { return Ids{}; }},                // never across two fields
        {"Fotos", [&] { return Ids{c}; }},              // a file kind
        {"fotos kiosk", [] { return Ids{}; }},          // the kind word is one word among all that must hold
        {"Fotos xyz", [&] { return Ids{c}; }},
    };
  }

  void alle_pruefen(Connection& k, const std::string& wie) {
    for (const auto& f : faelle()) {
      EXPECT_EQ(ids(list_documents(k, {.search = f.suche})), f.erwartet()) << wie << ": " << f.suche;
    }
    // The first rows of a longer result, in the list's order (same date, newer id first).
    EXPECT_EQ(ids(list_documents(k, {.search = "dokumente"})), (Ids{b, a})) << wie;
    auto erste = list_documents(k, {.search = "dokumente", .limit = 1});
    ASSERT_EQ(ids(erste), Ids{b}) << wie;
    EXPECT_EQ(erste[0]["treffer_position"].as_int(), 0);
    EXPECT_EQ(erste[0]["supplier"].as_text(), "Kiosk");
  }

  std::int64_t a = 0, b = 0, c = 0;
};

TEST_F(SuchtextTest, IndexAndDirectTestFindTheSameDocuments) {
  ASSERT_GT(markiert(conn), 0);
  alle_pruefen(conn, "index");
  EXPECT_EQ(markiert(conn), 0);  // the first search refolded the marked documents
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM dok_suche").as_int(), 3);

  // Every document marked and its index row gone; a read-only connection
  // cannot refold and must test the rows themselves.
  conn.execute("DELETE FROM dok_suche");
  conn.execute("INSERT INTO dok_suche_offen SELECT id FROM documents");
  conn.commit();
  auto lesend = connect_readonly(dir / "fendrel.sqlite");
  alle_pruefen(lesend, "marked, read-only");
  EXPECT_EQ(markiert(conn), 3);

  // Only some marked: both ways in one query.
  suchtext_schreiben(conn, {a, c});
  conn.commit();
  EXPECT_EQ(markiert(conn), 1);
  alle_pruefen(lesend, "partly marked");
}

TEST_F(SuchtextTest, ChangesInsideAnOpenTransactionAreFoundAtOnce) {
  alle_pruefen(conn, "index");
  conn.execute("UPDATE extractions SET supplier = 'Neubau GmbH' WHERE document_id = ?", {L(a)});
  ASSERT_TRUE(conn.in_transaction());
  EXPECT_EQ(ids(list_documents(conn, {.search = "neubau"})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.search = "Groß"})), Ids{});
  EXPECT_TRUE(conn.in_transaction());  // the list leaves the caller's transaction alone
  conn.commit();
  EXPECT_EQ(ids(list_documents(conn, {.search = "neubau"})), Ids{a});
  EXPECT_EQ(markiert(conn), 0);
}

TEST_F(SuchtextTest, AnotherWriterHoldingTheLockDoesNotHideChanges) {
  alle_pruefen(conn, "index");
  conn.execute("UPDATE documents SET ocr_text = 'Heizöl Lieferung' WHERE id = ?", {L(b)});
  conn.commit();
  auto andere = connect(dir / "fendrel.sqlite");
  andere.begin(true);
  EXPECT_EQ(ids(list_documents(conn, {.search = "HEIZÖL"})), Ids{b});
  EXPECT_EQ(ids(list_documents(conn, {.search = "Tankquittung"})), Ids{});
  EXPECT_EQ(markiert(conn), 1);
  andere.rollback();
  EXPECT_EQ(ids(list_documents(conn, {.search = "HEIZÖL"})), Ids{b});
  EXPECT_EQ(markiert(conn), 0);
}

TEST_F(SuchtextTest, TriggersMarkEverySearchableChange) {
  suchtext_nachziehen(conn);
  ASSERT_EQ(markiert(conn), 0);
  struct Aenderung {
    const char* sql;
    bool markiert;
  };
  const std::vector<Aenderung> aenderungen = {
      {"UPDATE documents SET ocr_text = 'neu' WHERE id = :a", true},
      {"UPDATE documents SET file_name = 'x.pdf' WHERE id = :a", true},
      {"UPDATE documents SET stored_path = 'dokumente/x.pdf' WHERE id = :a", true},
      {"UPDATE documents SET kamera = 'Nikon' WHERE id = :a", true},
      {"UPDATE documents SET workflow_status = 'PAID', status = 'PROCESSED' WHERE id = :a", false},
      {"UPDATE extractions SET customer = 'Neu' WHERE document_id = :a", true},
      {"UPDATE extractions SET invoice_number = 'R-1' WHERE document_id = :a", true},
      {"UPDATE extractions SET gross_amount_cents = 5 WHERE document_id = :a", false},
      {"UPDATE line_items SET description = 'Atlas' WHERE extraction_id = (SELECT id FROM extractions WHERE "
       "document_id = :a)",
       true},
      {"INSERT INTO line_items (extraction_id, position, description) SELECT id, 9, 'Stift' FROM extractions WHERE "
       "document_id = :a",
       true},
      {"DELETE FROM line_items WHERE position = 9", true},
      {"DELETE FROM extractions WHERE document_id = :a", true},
  };
  for (const auto& x : aenderungen) {
    auto st = conn.prepare(x.sql);
    if (sqlite3_bind_parameter_index(st.handle(), ":a") > 0) st.bind(":a", L(a));
    while (st.step()) {
    }
    conn.commit();
    EXPECT_EQ(markiert(conn), x.markiert ? 1 : 0) << x.sql;
    suchtext_nachziehen(conn);
  }
  // The index row follows the last state: no extraction, the new text.
  EXPECT_EQ(ids(list_documents(conn, {.search = "neu"})), Ids{a});
  EXPECT_EQ(ids(list_documents(conn, {.search = "Bäckerei"})), Ids{});

  // A purged document leaves no row behind.
  conn.execute("DELETE FROM documents WHERE id = ?", {L(b)});
  conn.commit();
  suchtext_nachziehen(conn);
  EXPECT_TRUE(conn.scalar("SELECT 1 FROM dok_suche WHERE rowid = ?", {L(b)}).is_null());
  EXPECT_EQ(markiert(conn), 0);
}

TEST(SuchtextMigration, ExistingStockIsFoldedByTheStep) {
  test::TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(conn, 73);
  for (int i = 1; i <= 3; ++i) {
    conn.execute("INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, "
                 "ocr_text) VALUES (?, ?, 'dokumente/x.pdf', '/q', 1, '2024', ?)",
                 {"s" + std::to_string(i), "d" + std::to_string(i) + ".pdf", i == 2 ? "STRASSE" : "Weg"});
  }
  conn.commit();
  migrationsdienste::migrate(conn);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM dok_suche").as_int(), 3);
  EXPECT_EQ(markiert(conn), 0);
  EXPECT_EQ(conn.scalar("SELECT rowid FROM dok_suche WHERE dok_suche MATCH '\"straße\"'").opt_int(), std::nullopt);
  EXPECT_EQ(conn.scalar("SELECT rowid FROM dok_suche WHERE dok_suche MATCH '\"strasse\"'").as_int(), 2);
  EXPECT_EQ(ids(list_documents(conn, {.search = "Straße"})), Ids{2});
}

// The kinds of expense kept with each document: a feature counts in the
// supplier or customer (im_text 0) or in the description, recognised text
// or a line item (im_text 1), folded as the comparison folds; the file name
// and a document without extraction show none. The schema step fills them
// for the stock, again the same when rerun; a changed document gets its
// rows anew when refolded, a deleted one loses them.
TEST(SuchtextMigration, TheKindsOfExpenseAreKeptFromTheFiveFields) {
  test::TempDir dir;
  auto conn = connect(dir / "fendrel.sqlite");
  migrationsdienste::migrate(conn, 83);
  auto dokument = [&](const std::string& name, const std::string& ocr) {
    auto id = register_document(conn, "sha-" + name, name, "dokumente/" + name, "/quelle/" + name, 100,
                                "2024-01-01T00:00:00");
    conn.execute("UPDATE documents SET ocr_text = ? WHERE id = ?", {ocr, L(id)});
    return id;
  };
  auto mit = [&](const std::string& name, const std::string& ocr, const std::string& lieferant,
                 const std::string& beschreibung, const std::string& position) {
    const auto id = dokument(name, ocr);
    models::Extraction e = RepoTest::extraktion(lieferant);
    if (!beschreibung.empty()) e.description = beschreibung;
    if (!position.empty()) {
      models::LineItem li;
      li.position = 1;
      li.description = position;
      e.line_items.push_back(li);
    }
    save_extraction(conn, id, e, models::ValidationReport{"OK", {}});
    return id;
  };
  const auto lizenz = mit("a.pdf", "", "Hans", "SOFTWARELIZENZ 2024", "");
  const auto tuev = mit("b.pdf", "TÜV-Prüfung bestanden", "Werk", "", "");
  const auto atelier = mit("c.pdf", "Farbe", "Atelier Frei", "", "Mietvertrag Mai");
  mit("miete.pdf", "Brot", "Bäcker", "", "");  // the feature in its file name only
  dokument("d.pdf", "Miete Juni");             // no extraction
  conn.commit();
  migrationsdienste::migrate(conn);

  using Zeilen = std::vector<std::tuple<std::int64_t, std::string, std::string, std::int64_t>>;
  auto zeilen = [&] {
    Zeilen z;
    for (const auto& r : conn.query("SELECT document_id, kategorie, lieferant, im_text FROM dok_merkmale ORDER BY 1, 2"))
      z.emplace_back(r[0].as_int(), r[1].as_text(), r[2].as_text(), r[3].as_int());
    return z;
  };
  const Zeilen erwartet = {{lizenz, "software", "Hans", 1},
                           {tuev, "fahrzeug", "Werk", 1},
                           {atelier, "miete", "Atelier Frei", 1}};
  EXPECT_EQ(zeilen(), erwartet);
  merkmale_alle(conn);
  EXPECT_EQ(zeilen(), erwartet);

  // The rent now in the supplier's name only; the inspection gone.
  conn.execute("UPDATE line_items SET description = 'Leinwand' WHERE extraction_id = (SELECT id FROM extractions "
               "WHERE document_id = ?)",
               {L(atelier)});
  conn.execute("DELETE FROM documents WHERE id = ?", {L(tuev)});
  conn.commit();
  EXPECT_EQ(zeilen(), (Zeilen{{lizenz, "software", "Hans", 1}, {atelier, "miete", "Atelier Frei", 1}}));
  while (suchtext_nachziehen(conn)) {
  }
  EXPECT_EQ(zeilen(), (Zeilen{{lizenz, "software", "Hans", 1}, {atelier, "miete", "Atelier Frei", 0}}));
}

}  // namespace
}  // namespace fendrel::db
