// Clean-up after an exclusion: holding back, trashing, protection and undo,
// on a real database and real files in a temporary data folder.
#include "fendrel/filing/quellumfang_aufraeumen.hpp"

#include <gtest/gtest.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;
using util::Json;

// std::int64_t is plain long on 64-bit Linux, a different type from long long, so ids are brought
// to one type before they go in as bind values.
long long ll(std::int64_t v) { return static_cast<long long>(v); }

// Each test gets its own migrated database and a source with an area to exclude (privat) and one
// that stays open (offen). Members are destroyed in reverse order, so the connection closes before
// dir is torn down.
class Aufraeumen : public ::testing::Test {
 protected:
  test::TempDir dir;
  config::Settings s;
  // Optional because the connection can only be opened in SetUp, once the settings point into the
  // temporary folder.
  std::optional<db::Connection> conn;
  fs::path quelle;

  void SetUp() override {
    // Has to come first: ensure_dirs and connect both work from these settings.
    s.data_dir = dir / "daten";
    s.ensure_dirs();
    conn.emplace(db::connect(s));
    fendrel::migrationsdienste::migrate(*conn);
    quelle = dir / "quelle";
    fs::create_directories(quelle / "privat");
    fs::create_directories(quelle / "offen");
  }
  db::Connection& c() { return *conn; }

  // A document taken in from `rel` below the source, with its stored copy in the inbox.
  std::int64_t beleg(const std::string& rel, const std::string& status = "PENDING") {
    // Counts on across all tests of the process, so hash, file name and stored path stay unique
    // even for equal names. If the first call is for privat/a.pdf, the copy is
    // dokumente/_eingang/1_a.pdf.
    static int n = 0;
    std::string name = fs::path(rel).filename().string();
    std::string stored = "dokumente/_eingang/" + std::to_string(++n) + "_" + name;
    fs::create_directories((quelle / rel).parent_path());
    fs::create_directories((s.data_dir / stored).parent_path());
    // Original and copy are separate files with different content, so trashing the copy can be
    // told apart from touching the original.
    util::write_atomic(quelle / rel, "original " + rel);
    util::write_atomic(s.data_dir / stored, "kopie " + rel);
    // Only original_path ties the row to a folder of the source; the stored path says nothing
    // about where the document came from.
    c().execute(
        "INSERT INTO documents (sha256, file_name, stored_path, original_path, file_size, file_mtime, status) "
        "VALUES (?, ?, ?, ?, 10, '2026-08-01T10:00:00', ?)",
        {"sha" + std::to_string(n), std::to_string(n) + "_" + name, stored, (quelle / rel).string(), status});
    // Read straight after the insert, before another insert on this connection can replace the
    // value.
    auto id = c().last_insert_rowid();
    c().commit();
    return id;
  }

  // Returns the id of the exclusion, which preview, clean-up and undo all take. Documents added
  // before this call are the existing stock that a clean-up has to deal with.
  std::int64_t ausschluss() {
    return quellumfang::ausschliessen(c(), quelle.string(), quelle / "privat").id;
  }
  // An empty optional means the column is NULL and the document is not held back. The tests ask
  // only whether a value is present, not which one.
  std::optional<std::int64_t> mark(std::int64_t id) {
    return c().scalar("SELECT zurueckgestellt FROM documents WHERE id = ?", {ll(id)}).opt_int();
  }
  bool im_korb(std::int64_t id) {
    return !c().scalar("SELECT deleted_at FROM documents WHERE id = ?", {ll(id)}).is_null();
  }
  // The path is relative to the data folder, so callers join it with s.data_dir before they look
  // on disk.
  std::string stored(std::int64_t id) {
    return c().scalar("SELECT stored_path FROM documents WHERE id = ?", {ll(id)}).as_text();
  }
};

TEST_F(Aufraeumen, HoldsBackWaitingTrashesProcessedAndUndoBringsAllBack) {
  auto wartend = beleg("privat/a.pdf");
  auto gescheitert = beleg("privat/tief/b.pdf", "FAILED");
  // Many failed attempts must not keep the document out of the held-back group.
  c().execute("UPDATE documents SET attempt_count = 9 WHERE id = ?", {ll(gescheitert)});
  auto fertig = beleg("privat/c.pdf", "PROCESSED");
  auto draussen = beleg("offen/d.pdf");
  auto nachbar = beleg("privat_alt/e.pdf");  // same prefix, another folder
  c().commit();
  auto id = ausschluss();

  // The preview splits the stock by status: PENDING and FAILED can be held back, PROCESSED can be
  // trashed. The counts of the clean-up below have to agree with it: two, one and none left over.
  auto vorher = quellumfang::betroffene(c(), id);
  EXPECT_EQ(vorher["nehmbar_ids"], Json({wartend, gescheitert}));
  EXPECT_EQ(vorher["aussortierbar_ids"], Json({fertig}));

  auto r = quellumfang::aufraeumen(c(), s, id);
  EXPECT_EQ(r["zurueckgestellt"], 2);
  EXPECT_EQ(r["papierkorb"], 1);
  EXPECT_EQ(r["bleiben"], 0);
  EXPECT_TRUE(mark(wartend) && mark(gescheitert));
  EXPECT_FALSE(mark(draussen) || mark(nachbar) || im_korb(draussen));
  EXPECT_TRUE(im_korb(fertig));
  // Trashing moves the stored copy, and the path in the row has to follow it.
  EXPECT_NE(stored(fertig).find("_zum_loeschen"), std::string::npos);
  EXPECT_TRUE(fs::exists(quelle / "privat" / "c.pdf"));  // the original is never touched
  // the status of a held-back document stays as it was
  EXPECT_EQ(c().scalar("SELECT status FROM documents WHERE id = ?", {ll(gescheitert)}).as_text(), "FAILED");

  // a second clean-up takes nothing
  auto zweiter = quellumfang::aufraeumen(c(), s, id);
  EXPECT_EQ(zweiter["zurueckgestellt"], 0);
  EXPECT_EQ(zweiter["papierkorb"], 0);

  // One decision for the two held-back documents and one for the trashed one. The second clean-up
  // took nothing and so must not have added a third.
  auto liste = quellumfang::entscheidungen(c());
  ASSERT_EQ(liste.size(), 2u);
  std::int64_t offen_summe = 0;
  // Summed over the list, so the check does not depend on the order of the decisions: 2 + 1 = 3
  // documents still affected.
  for (const auto& e : liste) offen_summe += e["noch"].get<std::int64_t>();
  EXPECT_EQ(offen_summe, 3);

  // Undo covers both decisions at once, hence 3 documents back, and marks the exclusion itself as
  // lifted. An unknown id gives an empty result, as the last check shows.
  auto zurueck = quellumfang::wieder_aufnehmen(c(), &s, id);
  ASSERT_TRUE(zurueck);
  EXPECT_EQ((*zurueck)["zurueck"], 3);
  EXPECT_FALSE((*zurueck)["ausschluss"]["aufgehoben"].is_null());
  EXPECT_FALSE(mark(wartend) || mark(gescheitert) || im_korb(fertig));
  EXPECT_EQ(stored(fertig).find("_zum_loeschen"), std::string::npos);
  // The row alone is not enough; the file must really lie at the path the row names.
  EXPECT_TRUE(fs::exists(s.data_dir / stored(fertig)));
  for (const auto& e : quellumfang::entscheidungen(c())) EXPECT_FALSE(e["aufgehoben"].is_null());
  EXPECT_FALSE(quellumfang::wieder_aufnehmen(c(), &s, 9999));
}

// Eight kinds of manual work or links, each applied to one waiting and one processed document. All
// 16 lie in the excluded folder and none may be taken.
TEST_F(Aufraeumen, ProtectedDocumentsAreNeverTaken) {
  // The partner for the link case. It lies outside the excluded folder and so does not enter the
  // counts.
  auto anderer = beleg("offen/anderer.pdf");
  // grund serves twice: as part of the file name and as the exact reason the preview must report.
  struct Fall {
    std::string grund;
    std::function<void(std::int64_t)> schuetzen;
  };
  std::vector<Fall> faelle = {
      {"korrektur",
       [&](std::int64_t d) {
         c().execute("INSERT INTO corrections (document_id, scope, field_name, corrected_value) "
                     "VALUES (?, 'extraction', 'supplier', 'X')",
                     {ll(d)});
       }},
      {"kategorie",
       [&](std::int64_t d) {
         c().execute("UPDATE documents SET kategorie = 'BELEG', kategorie_quelle = 'HAND' WHERE id = ?", {ll(d)});
       }},
      {"schlagwort",
       [&](std::int64_t d) {
         // The case runs twice, so the second insert of the same tag is ignored and both documents
         // share it.
         c().execute("INSERT OR IGNORE INTO tags (name) VALUES ('wichtig')");
         c().execute("INSERT INTO document_tags (document_id, tag_id, source) "
                     "SELECT ?, id, 'manuell' FROM tags WHERE name = 'wichtig'",
                     {ll(d)});
       }},
      {"rechnung",
       [&](std::int64_t d) {
         c().execute("INSERT INTO rechnungen (entwurf_kennung, document_id) VALUES (?, ?)",
                     {"E" + std::to_string(d), ll(d)});
       }},
      {"buchung",
       [&](std::int64_t d) {
         // One account serves both runs. The line hash carries the document id, so the two
         // bookings differ.
         c().execute("INSERT OR IGNORE INTO konten (id, iban, bank, bezeichnung) VALUES (1, 'DE00', 'Bank', 'Giro')");
         c().execute("INSERT INTO buchungen (konto_id, buchungsdatum, betrag_cents, zeilen_hash, document_id) "
                     "VALUES (1, '2026-08-01', -100, ?, ?)",
                     {"h" + std::to_string(d), ll(d)});
       }},
      {"bearbeitungsstand",
       [&](std::int64_t d) { c().execute("UPDATE documents SET workflow_status = 'DONE' WHERE id = ?", {ll(d)}); }},
      {"ablageort",
       [&](std::int64_t d) { c().execute("UPDATE documents SET folder_pinned = 1 WHERE id = ?", {ll(d)}); }},
      {"verknuepfung",
       [&](std::int64_t d) {
         c().execute("INSERT INTO dokument_verknuepfungen (beleg_id, datei_id) VALUES (?, ?)", {ll(anderer), ll(d)});
       }},
  };
  // Holds only the waiting documents, because geschuetzt lists just those. A processed id in that
  // list would make at() throw and fail the test.
  std::map<std::int64_t, std::string> erwartet;
  for (const auto& f : faelle) {
    auto wartend = beleg("privat/w_" + f.grund + ".pdf");
    auto fertig = beleg("privat/f_" + f.grund + ".pdf", "PROCESSED");
    f.schuetzen(wartend);
    f.schuetzen(fertig);
    c().commit();
    erwartet[wartend] = f.grund;
  }
  auto id = ausschluss();
  auto b = quellumfang::betroffene(c(), id);
  EXPECT_EQ(b["nehmbar_anzahl"], 0);
  EXPECT_EQ(b["aussortierbar_anzahl"], 0);
  // Protected processed documents still count as processed, though none of them can be sorted out.
  EXPECT_EQ(b["verarbeitet_anzahl"], faelle.size());
  ASSERT_EQ(b["geschuetzt_anzahl"], faelle.size());
  for (const auto& g : b["geschuetzt"])
    EXPECT_EQ(g["gruende"], Json::array({erwartet.at(g["id"].get<std::int64_t>())})) << g.dump();
  auto r = quellumfang::aufraeumen(c(), s, id);
  EXPECT_EQ(r["zurueckgestellt"], 0);
  EXPECT_EQ(r["papierkorb"], 0);
  EXPECT_EQ(r["bleiben"], 2 * faelle.size());
  // Looks at the whole table, so a wrongly marked document shows up even if the returned counts
  // are right.
  EXPECT_EQ(c().scalar("SELECT COUNT(*) FROM documents WHERE zurueckgestellt IS NOT NULL OR deleted_at IS NOT NULL")
                .as_int(),
            0);
}

TEST_F(Aufraeumen, OnlyWhatThePersonSawIsTakenAndHandUndoIsRespected) {
  auto a = beleg("privat/a.pdf");
  auto laufend = beleg("privat/laeuft.pdf");
  auto spaet = beleg("privat/spaet.pdf");
  auto id = ausschluss();
  // The name as stored in the row, with its number prefix, since that is how the running file is
  // passed on.
  std::string laeuft_name = c().scalar("SELECT file_name FROM documents WHERE id = ?", {ll(laufend)}).as_text();

  // the preview showed only `a`; the running file is not taken either
  auto z = quellumfang::zurueckstellen(c(), id, std::vector<std::int64_t>{a, laufend}, laeuft_name);
  // Two ids were offered, but the running file drops out by its name; spaet was not offered at
  // all.
  EXPECT_EQ(z["dokumente"], Json({a}));
  EXPECT_FALSE(mark(spaet) || mark(laufend));
  // trashing needs the ids the person saw: none given, none taken
  auto leer = quellumfang::aussortieren(c(), s, id, {});
  EXPECT_EQ(leer["anzahl"], 0);

  // the person brings the held-back decision back by hand
  EXPECT_EQ(quellumfang::entscheidung_aufheben(c(), z["entscheidung"].get<std::int64_t>(), &s), 1);
  EXPECT_FALSE(mark(a));
  // the catch-up takes what is new (the running file once it no longer runs), not `a` again
  auto neu = beleg("privat/neu.pdf");
  auto ergebnisse = quellumfang::nachholen(c(), s);
  ASSERT_EQ(ergebnisse.size(), 1u);
  // spaet, laufend and neu make 3. No running file is named this time, so laufend is taken too,
  // while a stays free because its decision was undone by hand.
  EXPECT_EQ(ergebnisse[0]["zurueckgestellt"], 3);
  EXPECT_FALSE(mark(a));
  EXPECT_TRUE(mark(spaet) && mark(laufend) && mark(neu));
  // An unknown exclusion throws here, whereas an unknown decision below simply brings back 0
  // documents.
  EXPECT_THROW(quellumfang::betroffene(c(), 4711), quellumfang::AusschlussUnbekannt);
  EXPECT_EQ(quellumfang::entscheidung_aufheben(c(), 4711), 0);
}

}  // namespace
}  // namespace fendrel
