/*
 * Checks the round trip of sample data on real temporary folders: an own installation is set aside
 * below SICHERUNG, samples take its place, and entfernen has to restore the earlier state. The
 * first two tests lay out samples and the set-aside folder by hand, so removal is tested apart
 * from anlegen; the third runs anlegen itself against a migrated database. Before and after are
 * compared through bestand, so a snapshot has to be taken before anything is moved. The last test
 * looks at how eigene_belege tells own documents from samples.
 */
#include "fendrel/maintenance/beispiele.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fendrel/core/config.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::beispiele {
namespace {

namespace fs = std::filesystem;

// Every file below the folder with its content.
std::map<std::string, std::string> bestand(const fs::path& ordner) {
  // Keys are relative with forward slashes, so snapshots compare by plain equality. An empty
  // directory does not show up here, which is why the tests ask for leftover folders separately.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(ordner))
    if (e.is_regular_file()) out[fs::relative(e.path(), ordner).generic_string()] = util::read_file(e.path());
  return out;
}

// Imitates the sample layout with dummy content, enough for markiert to hold afterwards. The
// sample documents lie in dokumente/2026 and the own ones in dokumente/2025, so a mix of both
// would show.
void samples_anlegen(const fs::path& d) {
  for (auto name : {"config.toml", "beispiele.json"}) util::write_atomic(d / name, "beispiel");
  for (auto name : {"beispiele-eingang", "database", "dokumente/2026", "output", "backups"}) {
    fs::create_directories(d / name);
    util::write_atomic(d / name / "b.txt", "beispiel");
  }
}

TEST(Beispiele, RemovalBringsTheSetAsideInstallationBack) {
  test::TempDir dir;
  const fs::path d = dir.path();
  // The own installation, then set aside as the samples would do it.
  util::write_atomic(d / "config.toml", "eigen");
  fs::create_directories(d / "dokumente" / "2025");
  util::write_atomic(d / "dokumente" / "2025" / "r.pdf", "eigen-pdf");
  fs::create_directories(d / "database");
  util::write_atomic(d / "database" / "fendrel.sqlite", "eigen-db");
  // The logs are not set aside: they stay in place through samples and removal and must still be
  // there at the end.
  fs::create_directories(d / "logs");
  util::write_atomic(d / "logs" / "processing.log", "bleibt");
  const auto vorher = bestand(d);
  fs::create_directories(d / SICHERUNG);
  // A rename does not create its target's parent, so SICHERUNG has to exist first. Moving these
  // three also frees their names for the samples.
  for (auto name : {"config.toml", "dokumente", "database"}) fs::rename(d / name, d / SICHERUNG / name);
  samples_anlegen(d);
  EXPECT_TRUE(markiert(d));
  EXPECT_TRUE(weggelegt(d));

  entfernen(d);
  EXPECT_EQ(bestand(d), vorher);
  EXPECT_FALSE(fs::exists(d / SICHERUNG));
  EXPECT_FALSE(fs::exists(d / "output"));
  EXPECT_FALSE(markiert(d));
}

TEST(Beispiele, RemovalWithoutSetAsideLeavesAnUnsetFolderAndPartialSetAside) {
  test::TempDir dir;
  const fs::path d = dir.path();
  samples_anlegen(d);
  entfernen(d);
  EXPECT_FALSE(fs::exists(d / "config.toml"));
  EXPECT_TRUE(fs::is_empty(d));

  samples_anlegen(d);
  // Here just two entries are set aside. The other sample folders have no counterpart and simply
  // vanish, leaving exactly two files.
  fs::create_directories(d / SICHERUNG / "dokumente");
  util::write_atomic(d / SICHERUNG / "config.toml", "eigen");
  util::write_atomic(d / SICHERUNG / "dokumente" / "x.pdf", "eigen");
  entfernen(d);
  EXPECT_EQ(bestand(d), (std::map<std::string, std::string>{{"config.toml", "eigen"}, {"dokumente/x.pdf", "eigen"}}));

  // No marker: refused, nothing touched.
  try {
    entfernen(d);
    FAIL();
  } catch (const BeispielFehler& e) {
    EXPECT_EQ(std::string(e.what()), d.string() + " enthält keine Beispieldaten.");
  }
  EXPECT_EQ(bestand(d).size(), 2u);
}

// The connection lives just for this call, so none stays open while a test swaps the database
// folder.
std::int64_t belege(const fs::path& d) {
  auto c = db::connect_readonly(d / "database" / "fendrel.sqlite");
  return c.scalar("SELECT COUNT(*) FROM documents").as_int();
}

TEST(Beispiele, SamplesFillAFolderAndTheirRemovalLeavesItAsBefore) {
  // An empty folder: filled, then empty again.
  test::TempDir leer;
  anlegen(leer.path());
  EXPECT_TRUE(markiert(leer.path()));
  EXPECT_FALSE(weggelegt(leer.path()));
  EXPECT_EQ(belege(leer.path()), 5);
  {
    auto c = db::connect_readonly(leer / "database" / "fendrel.sqlite");
    // All five sample documents are recognised as samples, hence no own ones.
    EXPECT_EQ(eigene_belege(c), 0);
    EXPECT_EQ(c.scalar("SELECT COUNT(DISTINCT e.document_type) FROM extractions e").as_int(), 3);
    EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM documents WHERE status = 'NEEDS_REVIEW'").as_int(), 1);
    // Every document's stored file is there and is a PDF.
    for (const auto& z : c.query("SELECT stored_path FROM documents"))
      EXPECT_EQ(util::read_file(leer / z[0].as_text()).substr(0, 5), "%PDF-");
  }
  EXPECT_EQ(config::load_settings(leer.path()).datenschutz.zustimmung(), "beispieldaten");
  try {
    // A second filling must be refused with BeispielFehler; another exception type would escape
    // the catch and fail the test.
    anlegen(leer.path());
    ADD_FAILURE() << "samples twice";
  } catch (const BeispielFehler&) {
  }
  entfernen(leer.path());
  EXPECT_TRUE(fs::is_empty(leer.path()));

  // An own installation: set aside, and back as it was (files and document count).
  test::TempDir dir;
  const fs::path d = dir.path();
  config::Settings s;
  s.data_dir = d;
  config::save_settings(s);
  {
    // The block ends the connection before the snapshot below reads the database file.
    fs::create_directories(d / "database");
    auto c = db::connect(d / "database" / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(c);
    // The hash is made up in the usual length of 64 hex digits; the size 4 matches the "%PDF"
    // written below.
    db::register_document(c, std::string(64, 'e'), "eigen.pdf", "dokumente/eigen.pdf", "/scan/eigen.pdf", 4,
                          "2025-01-01T00:00:00");
    c.commit();
  }
  fs::create_directories(d / "dokumente");
  util::write_atomic(d / "dokumente" / "eigen.pdf", "%PDF");
  fs::create_directories(d / "logs");
  util::write_atomic(d / "logs" / "processing.log", "bleibt");
  const auto vorher = bestand(d);
  anlegen(d);
  EXPECT_TRUE(weggelegt(d));
  // Five and not six: the own database is set aside, not filled up with samples.
  EXPECT_EQ(belege(d), 5);
  EXPECT_FALSE(fs::exists(d / "dokumente" / "eigen.pdf"));
  entfernen(d);
  // Files are compared before the database is opened again, as opening it may leave side files.
  EXPECT_EQ(bestand(d), vorher);
  EXPECT_EQ(belege(d), 1);
}

TEST(Beispiele, OwnDocumentsAreCounted) {
  test::TempDir dir;
  auto conn = db::connect(dir / "f.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  // The rows differ just in hash and path, so the path decides. The samples' inbox folder and the
  // Studio-Postfach mailbox do not count as own; c and d do, which gives 2.
  const std::pair<const char*, const char*> dokumente[] = {
      {"a", "/home/x/daten/beispiele-eingang/rechnung.pdf"},
      {"b", "imap://Studio-Postfach/INBOX/7"},
      {"c", "/home/x/scans/eigen.pdf"},
      {"d", "imap://Privat/INBOX/1"},
  };
  for (const auto& [h, pfad] : dokumente)
    db::register_document(conn, std::string(64, h[0]), "f.pdf", pfad, pfad, 1, "2026-01-01T00:00:00");
  conn.commit();
  EXPECT_EQ(eigene_belege(conn), 2);
}

}  // namespace
}  // namespace fendrel::beispiele
