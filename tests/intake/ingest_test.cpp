// Intake over real folders: a migrated database, a data folder and source
// folders in a temp folder.
#include "fendrel/intake/ingest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "fendrel/core/config.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/lesedokumente.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

// Missing parent folders are created, so a test can name a nested path directly. Binary mode keeps
// the bytes as given.
void schreiben(const fs::path& p, const std::string& inhalt) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << inhalt;
}

class IngestTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  config::Settings settings;
  // conn is built from tmp in the initialiser list, so it must stay declared after tmp.
  db::Connection conn;
  fs::path quelle, zweite;

  IngestTest() : conn(db::connect(tmp / "daten" / "fendrel.sqlite")) {
    settings.data_dir = tmp / "daten";
    settings.storage.set_struktur("klassisch");
    fendrel::migrationsdienste::migrate(conn);
    quelle = tmp / "quelle";
    zweite = tmp / "zweite";
    fs::create_directories(quelle);
    fs::create_directories(zweite);
  }

  std::int64_t zahl(const std::string& sql) { return conn.scalar(sql).as_int(); }

  // The guard switches off the waiting time for the length of the call. Without it the files just
  // written would end up in zu_frisch and nothing would be taken in.
  ingest::IngestResult lauf(const std::vector<std::string>& quellen) {
    quellumfang::OhneRuhezeit ruhe;
    return ingest::ingest_folder(conn, settings, quellen);
  }
};

TEST_F(IngestTest, NewPdfOnceAndSecondPlaceOfTheSameContent) {
  test::pdf_mit_text(quelle / "rechnung.pdf", {{"Rechnung 2024-17", "Summe 119,00 EUR"}});
  fs::copy_file(quelle / "rechnung.pdf", zweite / "kopie.pdf");
  std::vector<std::string> events;
  // This test needs the event callback and so calls ingest_folder itself; it has to hold the guard
  // on its own.
  quellumfang::OhneRuhezeit ruhe;
  auto r = ingest::ingest_folder(conn, settings, {quelle.string(), zweite.string()},
                                 [&](const std::string& e, const util::Json&) { events.push_back(e); });
  ASSERT_EQ(r.new_ids.size(), 1u) << (r.errors.empty() ? "" : r.errors[0].second);
  // Two files were looked at: one became a document, the other was recognised by its content. The
  // second place is kept as a row in import_fundorte and not as another document.
  EXPECT_EQ(r.skipped_known, 1);
  EXPECT_EQ(r.geprueft, 2);
  EXPECT_EQ(events.front(), "aufnahme_start");
  EXPECT_EQ(events.back(), "aufnahme_ende");
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM documents WHERE status = 'PENDING' AND source = 'ordner'"), 1);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM import_fundorte"), 1);
  auto doc = db::get_document(conn, r.new_ids[0]);
  ASSERT_TRUE(doc);
  auto stored = store::resolve_stored(settings.data_dir, doc->stored_path);
  EXPECT_TRUE(fs::is_regular_file(stored));
  EXPECT_EQ(stored.parent_path().filename(), "_eingang");
  EXPECT_EQ(conn.scalar("SELECT datei_art FROM documents").as_text(), "dokument");
  // Counting the PDF files in the whole store shows that the second place left no copy in some
  // other folder either.
  std::size_t kopien = 0;
  for (auto& e : fs::recursive_directory_iterator(settings.store_dir()))
    if (e.is_regular_file() && e.path().extension() == ".pdf") ++kopien;
  EXPECT_EQ(kopien, 1u);

  // The next pass reads nothing: both places are known by path, size and time.
  auto zweiter = lauf({quelle.string(), zweite.string()});
  EXPECT_TRUE(zweiter.new_ids.empty());
  EXPECT_EQ(zweiter.unveraendert, 2);
}

TEST_F(IngestTest, TooFreshFilesWaitForALaterPass) {
  schreiben(quelle / "frisch.pdf", "%PDF-1.4 frisch");
  // No guard is held here, so the file written a moment ago is still too fresh. It is reported in
  // zu_frisch and left for later, without a document.
  auto r = ingest::ingest_folder(conn, settings, {quelle.string()});
  EXPECT_TRUE(r.new_ids.empty());
  ASSERT_EQ(r.zu_frisch.size(), 1u);
  EXPECT_EQ(zahl("SELECT COUNT(*) FROM documents"), 0);
}

// Seven files are written and three are looked at: a.pdf, alt.doc and notiz.md. The hidden file
// and those under .git, node_modules and privat are left out before counting, so they do not
// appear as unsupported either.
TEST_F(IngestTest, ExclusionsHiddenTechnicalAndUnsupported) {
  schreiben(quelle / "a.pdf", "%PDF-1.4 a");
  schreiben(quelle / ".versteckt.pdf", "%PDF-1.4 hidden");
  schreiben(quelle / ".git" / "b.pdf", "%PDF-1.4 b");
  schreiben(quelle / "node_modules" / "c.pdf", "%PDF-1.4 c");
  schreiben(quelle / "privat" / "d.pdf", "%PDF-1.4 d");
  schreiben(quelle / "alt.doc", "binary");
  schreiben(quelle / "notiz.md", "text");
  // The exclusion is stored in the database for this source folder, so it must be there before the
  // run.
  quellumfang::ausschliessen(conn, quelle.string(), quelle / "privat");
  auto r = lauf({quelle.string()});
  ASSERT_EQ(r.new_ids.size(), 1u);
  EXPECT_EQ(conn.scalar("SELECT file_name FROM documents").as_text(), "a.pdf");
  EXPECT_EQ(r.skipped_unsupported, 2);
  ASSERT_FALSE(r.notes.empty());
  // The old Office format gets a note that names the file and the reason.
  EXPECT_NE(r.notes[0].find("alt.doc: altes Office-Binärformat (.doc)"), std::string::npos);
  EXPECT_EQ(r.geprueft, 3);
}

TEST_F(IngestTest, DataFolderOwnFoldersAreNotReadBack) {
  // The data folder now lies inside the source folder, while the database opened in the
  // constructor stays where it was.
  settings.data_dir = quelle / "daten";
  schreiben(quelle / "daten" / "dokumente" / "_eingang" / "x.pdf", "%PDF-1.4 x");
  schreiben(quelle / "daten" / "reports" / "r.pdf", "%PDF-1.4 r");
  auto r = lauf({quelle.string()});
  // Only the program's own store is left out. A file in another subfolder of the data folder, here
  // reports, is taken in like any other.
  EXPECT_EQ(r.ausgelassen_eigene, 1);
  ASSERT_EQ(r.new_ids.size(), 1u);
  EXPECT_EQ(conn.scalar("SELECT file_name FROM documents").as_text(), "r.pdf");
}

TEST_F(IngestTest, DatabaseOnlyModeReferencesInPlace) {
  settings.paths.set_ablage_modus("nur_datenbank");
  schreiben(quelle / "beleg.pdf", "%PDF-1.4 beleg");
  auto r = lauf({quelle.string()});
  ASSERT_EQ(r.new_ids.size(), 1u);
  auto z = conn.query_one("SELECT stored_path, ablage_ordner, folder_pinned FROM documents");
  EXPECT_EQ((*z)["stored_path"].as_text(), quellumfang::normiert(quelle / "beleg.pdf"));
  // The filing folder is only an entry in the database in this mode; the last check shows that no
  // such folder is created on disk.
  EXPECT_EQ((*z)["ablage_ordner"].as_text(), "_eingang");
  EXPECT_EQ((*z)["folder_pinned"].as_int(), 0);
  EXPECT_FALSE(fs::exists(settings.store_dir() / "_eingang"));
}

TEST_F(IngestTest, TrashedContentDoesNotComeBackAndMissingSourceIsReported) {
  schreiben(quelle / "weg.pdf", "%PDF-1.4 weg");
  auto r = lauf({quelle.string()});
  ASSERT_EQ(r.new_ids.size(), 1u);
  db::soft_delete(conn, r.new_ids);
  // Under the new name the path is unknown, so only the content can tell that this document was
  // already there and put in the trash.
  fs::rename(quelle / "weg.pdf", quelle / "wieder.pdf");
  // A missing source folder is reported as a problem of that folder and does not stop the reading
  // of the other one.
  auto r2 = lauf({quelle.string(), (tmp / "gibtsnicht").string()});
  EXPECT_TRUE(r2.new_ids.empty());
  EXPECT_EQ(r2.skipped_known, 1);
  ASSERT_EQ(r2.ordner_probleme.size(), 1u);
  EXPECT_EQ(r2.ordner_probleme[0].rfind("Quellordner fehlt: ", 0), 0u);
}

}  // namespace

namespace {

// A full disk under the store: no cloud retry, the disk named as full, the
// intake stops, and nothing half copied stays.
TEST(IngestVoll, AFullStoreStopsTheIntakeAndSaysSo) {
  test::TempDir tmp;
  const auto daten = tmp / "daten";
  fs::create_directories(daten);
  // Mounting needs root. The user is checked first, so mount is not even tried without it, and the
  // test is skipped where no small file system can be had.
  if (::getuid() != 0 || std::system(("mount -t tmpfs -o size=2m tmpfs '" + daten.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no small tmpfs to fill";
  // The destructor unmounts on every way out, also after a failed ASSERT. The object is created
  // only after a successful mount and after tmp, so the unmount comes before tmp is destroyed.
  struct Aushaengen {
    fs::path p;
    ~Aushaengen() { std::system(("umount '" + p.string() + "'").c_str()); }
  } aushaengen{daten};
  config::Settings settings;
  settings.data_dir = daten;
  settings.storage.set_struktur("klassisch");
  auto conn = db::connect(tmp / "anderswo.sqlite");  // the database itself is not on the full disk
  fendrel::migrationsdienste::migrate(conn);
  const auto quelle = tmp / "quelle";
  // Each file has about 900 KiB and the disk 2 MiB, so at most two fit: the third would need about
  // 2700 KiB. The fourth is there to show that intake stops. Each is filled with its own letter,
  // so none is taken for a known document.
  for (const char* n : {"a.pdf", "b.pdf", "c.pdf", "d.pdf"})
    schreiben(quelle / n, "%PDF-1.4\n" + std::string(900 * 1024, n[0]));
  quellumfang::OhneRuhezeit ruhe;
  auto r = ingest::ingest_folder(conn, settings, {quelle.string()});

  // One error and no more: the files after the failure are not tried, so they add no errors of
  // their own.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].second.find("kein Speicherplatz mehr frei"), std::string::npos) << r.errors[0].second;
  EXPECT_EQ(r.errors[0].second.find("Cloud"), std::string::npos);
  EXPECT_TRUE(r.nicht_abrufbar.empty());
  EXPECT_EQ(r.new_ids.size() + 1, static_cast<std::size_t>(r.geprueft));  // nothing taken after the failure
  // Fewer than four files looked at means that the run ended before the last one.
  EXPECT_LT(r.geprueft, 4);
  bool angehalten = false;
  for (const auto& n : r.notes) angehalten |= n.find("Aufnahme wurde angehalten") != std::string::npos;
  EXPECT_TRUE(angehalten);
  // A copy that broke off must not leave its temporary file behind, since it would go on taking up
  // space on the full disk.
  for (const auto& e : fs::recursive_directory_iterator(daten))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  // The failed file must not have a row either, so the database and new_ids have to agree.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM documents").as_int(), static_cast<std::int64_t>(r.new_ids.size()));
}

}  // namespace
