// The maintenance verbs `backup` and `papierkorb`, run as the real program.
#include <gtest/gtest.h>

#include "cli/cli_hilfen.hpp"
#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"

namespace fendrel::test::cli {
namespace {

// Each test gets its own data folder with a migrated database and two stored documents. The verbs
// run in child processes, so the tests judge them by exit code, output and what they leave on
// disk.
class Wartung : public ::testing::Test {
 public:
  Wartung() {
    data = umgebung.home / "daten";
    ::setenv("FENDREL_DATA_DIR", data.c_str(), 1);
    einrichten(data, "http://127.0.0.1:9");
    // The database is opened and migrated in this process, so the child finds a finished schema.
    // The connection closes at the end of the constructor, before a verb runs.
    auto c = db::connect(data / "database" / "fendrel.sqlite");
    fendrel::migrationsdienste::migrate(c);
    // The order matters: a.pdf is registered first and becomes #1, b.pdf becomes #2, and the trash
    // test addresses them by these numbers.
    for (const char* n : {"a.pdf", "b.pdf"}) {
      util::write_atomic(data / "dokumente" / n, std::string("%PDF ") + n);
      db::register_document(c, n, n, std::string("dokumente/") + n, std::string("/q/") + n, 8, "2025-01-01T00:00:00");
      // The child opens its own connection and would not see uncommitted rows.
      c.commit();
    }
  }
  // The variable belongs to the whole test process, so later tests would otherwise inherit a
  // folder that no longer applies.
  ~Wartung() override { ::unsetenv("FENDREL_DATA_DIR"); }
  Umgebung umgebung;
  fs::path data;
};

TEST_F(Wartung, BackupWritesAFolderAndNamesIt) {
  auto r = fendrel_cli({"backup"});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  // rfind with position 0 tests for a prefix; the rest of the folder name is left open.
  EXPECT_EQ(r.stdout_text.rfind("Backup erstellt: " + (data / "backups").string() + "/fendrel-backup-", 0), 0u)
      << r.stdout_text;
  EXPECT_NE(r.stdout_text.find("Der Dokument-Store (dokumente/) ist nicht enthalten."), std::string::npos);
  ASSERT_EQ(std::distance(fs::directory_iterator(data / "backups"), fs::directory_iterator{}), 1);
}

// The steps form one script: each starts from the state left by those before it, so they cannot be
// reordered or run singly.
TEST_F(Wartung, TrashRoundTripWithItsSentencesAndExitCodes) {
  struct Schritt {
    std::vector<std::string> args;
    int rc;
    std::string ausgabe;
  };
  // An empty trash gives 4 as text but 0 with an empty JSON list. Deleting a document twice is
  // still 0, while restoring or purging one that is not in the trash is 2.
  std::vector<Schritt> schritte = {
      {{"papierkorb"}, 4, "Der Papierkorb ist leer. ✓"},
      {{"papierkorb", "--endgueltig", "1"}, 2, "#1 liegt nicht im Papierkorb. Erst löschen, dann endgültig."},
      {{"papierkorb", "--loeschen", "1"}, 0, "#1 in den Papierkorb verschoben."},
      {{"papierkorb", "--loeschen", "1"}, 0, "#1 war nicht (mehr) aktiv."},
      {{"papierkorb"}, 0, "1 Dokument im Papierkorb"},
      {{"papierkorb", "--wiederherstellen", "1"}, 0, "#1 wiederhergestellt."},
      {{"papierkorb", "--wiederherstellen", "1"}, 2, "#1 liegt nicht im Papierkorb."},
      {{"papierkorb", "--wiederherstellen", "999"}, 2, "#999 liegt nicht im Papierkorb."},
      {{"papierkorb", "--loeschen", "2"}, 0, "#2 in den Papierkorb verschoben."},
      {{"papierkorb", "--endgueltig", "2"}, 0, "#2 endgültig gelöscht (inkl. Datei im Store)."},
      {{"papierkorb"}, 4, "Der Papierkorb ist leer. ✓"},
      {{"--json", "papierkorb"}, 0, "[]"},
  };
  for (const auto& s : schritte) {
    auto r = fendrel_cli(s.args);
    EXPECT_EQ(r.returncode, s.rc) << s.args.back() << "\n" << r.stdout_text << r.stderr_text;
    EXPECT_NE(r.stdout_text.find(s.ausgabe), std::string::npos) << s.args.back() << "\n" << r.stdout_text;
  }
  // One row is left: #1 was restored and #2 purged. The file of #2 must be gone from both the
  // store and the trash folder.
  auto c = db::connect_readonly(data / "database" / "fendrel.sqlite");
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM documents").as_int(), 1);
  EXPECT_FALSE(fs::exists(data / "dokumente" / "b.pdf"));
  EXPECT_FALSE(fs::exists(data / "dokumente" / "_papierkorb" / "b.pdf"));
}

TEST_F(Wartung, AufraeumenCleansTheResolvedFolderOnly) {
  const fs::path anderer = umgebung.home / "anderer";
  // Both folders get the same contents, so the checks can tell which of them was cleaned.
  for (const fs::path& d : {data, anderer}) {
    fs::create_directories(d / "updates");
    util::write_atomic(d / "updates" / "fendrel-2.0.0.dmg", std::string(3 * 1048576, 'x'));
    util::write_atomic(d / "updates" / "protokoll.json", "[]");
    fs::create_directories(d / "ollama" / "modelle");
    util::write_atomic(d / "ollama" / "modelle" / "m.bin", std::string(1048576, 'm'));
  }
  auto r = fendrel_cli({"--data-dir", anderer.string(), "aufraeumen"});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  // The 3 MB are the 3 * 1048576 bytes of the package alone; the log and the model folder are not
  // counted because they stay.
  EXPECT_EQ(r.stdout_text, "3 MB freigegeben aus " + data.string() + "\nBelege und Datenbank bleiben unberührt.\n");
  EXPECT_FALSE(fs::exists(data / "updates" / "fendrel-2.0.0.dmg"));
  EXPECT_TRUE(fs::exists(data / "updates" / "protokoll.json"));
  EXPECT_TRUE(fs::exists(data / "ollama"));
  EXPECT_TRUE(fs::exists(anderer / "updates" / "fendrel-2.0.0.dmg"));

  r = fendrel_cli({"--json", "aufraeumen", "--ausstattung"});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  auto j = util::loads(r.stdout_text);
  EXPECT_EQ(j["data_dir"], data.string());
  // The package went in the first run, so the amount is exactly the one model file of 1048576
  // bytes.
  EXPECT_EQ(j["frei_bytes"], 1048576);
  EXPECT_FALSE(fs::exists(data / "ollama"));
  EXPECT_TRUE(fs::exists(data / "dokumente" / "a.pdf"));
  EXPECT_EQ(fendrel_cli({"--help"}).stdout_text.find("aufraeumen"), std::string::npos);  // hidden
}

}  // namespace
}  // namespace fendrel::test::cli
