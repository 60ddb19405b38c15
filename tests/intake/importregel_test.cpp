// Taking a skipped file in on request.
#include "fendrel/intake/importregel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fendrel/core/config.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/filing/quellumfang.hpp"
#include "fendrel/core/store.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/util/hash.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::importregel {
namespace {

namespace fs = std::filesystem;

// Each test gets its own data folder, source folder and migrated database. The tests first leave a
// file out with uebersprungen and then pass the returned entry to importieren.
class Importieren : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.data_dir = dir / "daten";
    fs::create_directories(settings.data_dir);
    quelle = dir / "quelle";
    fs::create_directories(quelle);
    // The connection can only be opened once data_dir is set, which is why conn is an optional
    // filled here.
    conn.emplace(db::connect(settings.db_path()));
    fendrel::migrationsdienste::migrate(*conn);
  }

  // A file in the source folder that intake left out, remembered on this device.
  std::int64_t uebersprungen(const std::string& name, const std::string& inhalt) {
    const fs::path p = quelle / name;
    util::write_atomic(p, inhalt);
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Size and time are read after the file is written, so the remembered entry describes the file
    // as it lies on disk.
    auto k = quellumfang::kennung(p, st);
    // The hash is stored with the entry as well; the reason "motiv" is replaced once the file is
    // taken in.
    merke(*conn, p.string(), util::sha256_hex(inhalt), k.groesse, k.mtime, "uebersprungen", "motiv");
    return conn->scalar("SELECT id FROM import_entscheidungen WHERE pfad = ?", {p.string()}).as_int();
  }

  // Members are destroyed in reverse order, so conn is closed before dir goes. Keep conn after
  // dir.
  test::TempDir dir;
  config::Settings settings;
  fs::path quelle;
  std::optional<db::Connection> conn;
};

TEST_F(Importieren, SkippedFileIsRegisteredAndTheDecisionRemembered) {
  // The content is no real image. Intake must still succeed, and the kind is set all the same.
  auto eintrag = uebersprungen("Urlaub.png", "kein echtes Bild");
  auto id = importieren(*conn, settings, eintrag);

  auto doc = conn->query_one("SELECT * FROM documents WHERE id = ?", {id});
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["status"].as_text(), "PENDING");
  EXPECT_EQ((*doc)["file_name"].as_text(), "Urlaub.png");
  EXPECT_EQ((*doc)["original_path"].as_text(), (quelle / "Urlaub.png").string());
  EXPECT_EQ((*doc)["datei_art"].as_text(), "screenshot");
  // stored_path is resolved against the data folder before the copy can be read.
  auto kopie = store::resolve_stored(settings.data_dir, (*doc)["stored_path"].as_text());
  EXPECT_TRUE(kopie.is_absolute());
  EXPECT_EQ(util::read_file(kopie), "kein echtes Bild");
  EXPECT_EQ(util::read_file(quelle / "Urlaub.png"), "kein echtes Bild");  // the original stays

  // The entry is updated in place and keeps its id, so the decision stays with the same file.
  auto z = conn->query_one("SELECT entscheidung, grund, herkunft FROM import_entscheidungen WHERE id = ?", {eintrag});
  EXPECT_EQ((*z)["entscheidung"].as_text(), "importiert");
  EXPECT_EQ((*z)["grund"].as_text(), "von_hand");
  EXPECT_EQ((*z)["herkunft"].as_text(), "ordner");

  // the same content skipped under another name: the known document
  auto zweit = uebersprungen("Kopie.png", "kein echtes Bild");
  EXPECT_EQ(importieren(*conn, settings, zweit), id);
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM documents").as_int(), 1);
}

TEST_F(Importieren, DatabaseOnlyModeReferencesTheFileInPlace) {
  // The mode must be set before importieren runs, because it decides whether a copy is made.
  settings.paths.set_ablage_modus("nur_datenbank");
  auto id = importieren(*conn, settings, uebersprungen("scan.pdf", "%PDF-1.4"));
  auto doc = conn->query_one("SELECT stored_path, ablage_ordner, folder_pinned FROM documents WHERE id = ?", {id});
  // The document points to the source file itself, so moving or deleting that file would take the
  // document's content away.
  EXPECT_EQ((*doc)["stored_path"].as_text(), quellumfang::normiert(quelle / "scan.pdf"));
  // A filing folder is recorded even without a copy, and it is not pinned.
  EXPECT_FALSE((*doc)["ablage_ordner"].as_text().empty());
  EXPECT_EQ((*doc)["folder_pinned"].as_int(), 0);
  // The store folder need not exist in this mode, and the iterator would throw on a missing
  // folder.
  if (fs::exists(settings.store_dir())) {
    for (const auto& e : fs::recursive_directory_iterator(settings.store_dir())) {
      EXPECT_EQ(e.path().string().find("scan.pdf"), std::string::npos) << "no copy in the store";
    }
  }
}

// Each entry is valid at first and then spoiled in one way: file removed, other device, already
// taken in. The id 9999 was never given out.
TEST_F(Importieren, RefusalsLeaveEverythingAsItWas) {
  auto weg = uebersprungen("weg.png", "x");
  fs::remove(quelle / "weg.png");
  auto fremd = uebersprungen("fremd.png", "y");
  conn->execute("UPDATE import_entscheidungen SET geraet = 'anderes-geraet' WHERE id = ?", {fremd});
  auto erledigt = uebersprungen("erledigt.png", "z");
  conn->execute("UPDATE import_entscheidungen SET entscheidung = 'importiert' WHERE id = ?", {erledigt});
  conn->commit();

  // The texts are compared word for word, so a changed message must be changed here too. An entry
  // already taken in and an unknown id give the same answer.
  const std::pair<std::int64_t, const char*> faelle[] = {
      {weg, "Die Datei liegt nicht mehr an ihrem Ort."},
      {fremd, "Diese Datei wurde auf einem anderen Gerät übersprungen. Der Pfad gilt hier nicht."},
      {erledigt, "Diesen Eintrag gibt es nicht mehr."},
      {9999, "Diesen Eintrag gibt es nicht mehr."},
  };
  for (const auto& [eintrag, text] : faelle) {
    SCOPED_TRACE(text);
    // The message is checked as well as the type, so the exception is caught by hand. Without
    // ADD_FAILURE a missing refusal would pass unnoticed.
    try {
      importieren(*conn, settings, eintrag);
      ADD_FAILURE() << "no refusal";
    } catch (const ImportFehler& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
  // One count after all four cases is enough: a single document registered by any of them would
  // show here.
  EXPECT_EQ(conn->scalar("SELECT count(*) FROM documents").as_int(), 0);
}

}  // namespace
}  // namespace fendrel::importregel
