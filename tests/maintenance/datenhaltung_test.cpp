// The deletion protection and the reset it guards.
#include "fendrel/maintenance/datenhaltung.hpp"

#include <gtest/gtest.h>

#include "fendrel/db/connection.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/db/repository.hpp"
#include "fendrel/maintenance/zuruecksetzen.hpp"
#include "fendrel/util/fs.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fendrel::datenhaltung {
namespace {

// These are just the beginnings of the messages; the tests compare as many characters as stand
// here, so the text after them may change.
const std::string BESTAND = "Der Bestand enthält Belege";
const std::string ARCHIVE = "Es gibt Bestandsarchive.";
const std::string UNSICHER = "Der Bestand lässt sich nicht sicher prüfen.";

// Creates missing parent folders first, so a test can name a deep path directly.
void datei(const fs::path& p, std::string_view inhalt = "x") {
  fs::create_directories(p.parent_path());
  util::write_atomic(p, inhalt);
}

// Creates a migrated database at its usual place and runs the given statements. Its connection
// ends on return, before the protection looks at the folder.
void datenbank(const fs::path& data, const std::string& sql = "") {
  auto c = db::connect(data / "database" / "fendrel.sqlite");
  fendrel::migrationsdienste::migrate(c);
  if (!sql.empty()) c.execute_script(sql);
  c.commit();
}

// Each case starts with an empty data folder, changes it through anlegen and names the expected
// reason. The result of pruefen and the behaviour of loeschen_pruefen must agree: the second
// throws exactly where the first reports a lock.
TEST(Loeschschutz, FirstMatchDecidesTheReason) {
  struct Fall {
    std::string name;
    std::function<void(const fs::path&)> anlegen;
    bool sicherungen_behalten;
    std::string grund;  // "" = not locked
    // Set in the cases where archives are the reason, so that it can be told apart from the other
    // locks.
    bool archiv = false;
  };
  std::vector<Fall> faelle = {
      {"missing folder", [](const fs::path& d) { fs::remove_all(d); }, false, ""},
      {"configuration only",
       [](const fs::path& d) {
         // Settings, logs, the run file, ollama and updates are no stock by themselves and do not
         // lock.
         for (auto n : {"config.toml", "logs/processing.log", "laeuft.json", "ollama/x", "updates/y"}) datei(d / n);
       },
       false, ""},
      {"empty archive folder", [](const fs::path& d) { fs::create_directories(d / "archive"); }, false, ""},
      {"unfinished archive", [](const fs::path& d) { fs::create_directories(d / "archive/.x.unfertig"); }, false,
       ARCHIVE, true},
      {"store marker only", [](const fs::path& d) { datei(d / "dokumente/.layout"); }, false, BESTAND},
      // The folders the program lays out itself as soon as the tree is shown.
      {"empty store skeleton",
       [](const fs::path& d) {
         // The marker file and empty folders alone do not count as stock. The next case adds a
         // single file deep inside the same skeleton, and that locks.
         datei(d / "dokumente/.fendrel-ablage", "unterlagen");
         fs::create_directories(d / "dokumente/Finanzen/Eingangsbelege");
         fs::create_directories(d / "dokumente/Nicht zugeordnet");
       },
       false, ""},
      {"a file deep in the skeleton",
       [](const fs::path& d) {
         datei(d / "dokumente/.fendrel-ablage", "unterlagen");
         datei(d / "dokumente/Finanzen/Eingangsbelege/beleg.pdf");
       },
       false, BESTAND},
      {"backups", [](const fs::path& d) { fs::create_directories(d / "backups/fendrel-backup-1"); }, false, BESTAND},
      {"backups kept", [](const fs::path& d) { fs::create_directories(d / "backups/fendrel-backup-1"); }, true, ""},
      {"drafts only",
       [](const fs::path& d) {
         // A database with nothing but drafts does not lock. The next case differs just in the
         // status, and an issued invoice does lock.
         datenbank(d, "INSERT INTO rechnungen (entwurf_kennung, status) VALUES ('e1', 'entwurf');");
       },
       false, ""},
      {"an issued invoice",
       [](const fs::path& d) { datenbank(d, "INSERT INTO rechnungen (entwurf_kennung, status) VALUES ('e1', 'gestellt');"); }, false,
       BESTAND},
      {"a document",
       [](const fs::path& d) {
         // The document exists as a row alone, without a file on disk; that is enough to lock.
         datenbank(d);
         auto c = db::connect(d / "database" / "fendrel.sqlite");
         db::register_document(c, "h", "a.pdf", "dokumente/a.pdf", "/q/a.pdf", 1, "2025-01-01T00:00:00");
         c.commit();
       },
       false, BESTAND},
      {"wal without database", [](const fs::path& d) { datei(d / "database/fendrel.sqlite-wal"); }, false, BESTAND},
      {"foreign file in database folder", [](const fs::path& d) { datei(d / "database/kopie.sqlite"); }, false,
       BESTAND},
      {"corrupt database", [](const fs::path& d) { datei(d / "database/fendrel.sqlite", std::string(8192, 'z')); },
       false, UNSICHER},
      {"archives beat documents",
       [](const fs::path& d) {
         // Both reasons apply, and the archive must be the one reported. Keeping the backups does
         // not lift this lock.
         datei(d / "dokumente/a.pdf");
         datei(d / "archive/x/index.html");
       },
       true, ARCHIVE, true},
  };
  for (const auto& f : faelle) {
    test::TempDir t;
    fs::path data = t / "daten";
    fs::create_directories(data);
    f.anlegen(data);
    auto p = pruefen(data, f.sicherungen_behalten);
    EXPECT_EQ(p.gesperrt, !f.grund.empty()) << f.name;
    // For an unlocked case the expected text is empty and this comparison holds for any reason;
    // there the check of gesperrt above carries the weight.
    EXPECT_EQ(p.grund.substr(0, f.grund.size()), f.grund) << f.name;
    EXPECT_EQ(p.archiv, f.archiv) << f.name;
    // The key appears in the JSON just when it is true; otherwise it is absent, not false.
    EXPECT_EQ(p.to_json().contains("archiv"), f.archiv) << f.name;
    if (f.grund.empty()) {
      EXPECT_NO_THROW(loeschen_pruefen(data, f.sicherungen_behalten)) << f.name;
    }
    else EXPECT_THROW(loeschen_pruefen(data, f.sicherungen_behalten), AufbewahrungFehler) << f.name;
  }
}

TEST(Loeschschutz, LinkInThePathOrRelativePathIsUnsafe) {
  test::TempDir t;
  fs::create_directories(t / "echt");
  // The target is an empty folder that would not lock under its own path, so the link in the path
  // is what makes it unsafe.
  fs::create_directory_symlink(t / "echt", t / "verweis");
  EXPECT_EQ(pruefen(t / "verweis").grund.substr(0, UNSICHER.size()), UNSICHER);
  EXPECT_EQ(pruefen("relativ/ordner").grund.substr(0, UNSICHER.size()), UNSICHER);
  EXPECT_TRUE(pruefen("/").gesperrt);
}

TEST(Zuruecksetzen, RemovesAllButTheKeptEntriesConfigLast) {
  test::TempDir t;
  fs::path d = t / "daten";
  datei(d / "config.toml", "[backup]\nkeep = 2\n");
  datei(d / "logs/processing.log");
  datei(d / "logs/alt/processing.log.1");
  datei(d / "laeuft.json");
  datei(d / "ollama/modelle/x");
  fs::create_directories(t / "draussen");
  datei(t / "draussen/bleibt.txt");
  // A link inside the data folder to a folder outside. Following it during the removal would
  // delete files that do not belong to the program.
  fs::create_directory_symlink(t / "draussen", d / "verweis");
  auto ordner = zuruecksetzen::betroffene_ordner(d);
  // The overview is taken before the removal; a folder that does not exist is still listed, with
  // size "0 B".
  EXPECT_EQ(ordner[0]["name"], "backups");
  EXPECT_EQ(ordner[0]["da"], false);
  EXPECT_EQ(ordner[0]["groesse"], "0 B");
  EXPECT_EQ(ordner[1]["da"], true);

  auto weg = zuruecksetzen::alles_entfernen(d);
  // The returned names are compared in order. As config.toml goes last, a removal that breaks off
  // earlier leaves the configuration in place. The run file and ollama are missing here because
  // they are kept.
  EXPECT_EQ(weg, (std::vector<std::string>{"logs", "verweis", "config.toml"}));
  EXPECT_TRUE(fs::exists(d / "laeuft.json"));
  EXPECT_TRUE(fs::exists(d / "ollama/modelle/x"));
  EXPECT_FALSE(fs::exists(d / "config.toml"));
  // Whether the logs folder itself stays is left open; the old log in its subfolder has to be gone
  // in any case.
  EXPECT_TRUE(!fs::exists(d / "logs") || fs::is_empty(d / "logs") ||
              !fs::exists(d / "logs/alt/processing.log.1"));
  EXPECT_TRUE(fs::exists(t / "draussen/bleibt.txt"));  // a link is removed as a link
}

TEST(Zuruecksetzen, ProtectedStockIsRefusedBeforeAnyChange) {
  test::TempDir t;
  fs::path d = t / "daten";
  datei(d / "config.toml");
  // A single backup is enough to lock the whole removal, and the refusal comes before the first
  // deletion, so config.toml is still there.
  datei(d / "backups/fendrel-backup-1/manifest.json");
  EXPECT_THROW(zuruecksetzen::alles_entfernen(d), AufbewahrungFehler);
  EXPECT_TRUE(fs::exists(d / "config.toml"));
  // Keeping the backups does two things: they no longer lock, and they are spared by the removal.
  auto weg = zuruecksetzen::alles_entfernen(d, true);
  EXPECT_EQ(weg, (std::vector<std::string>{"config.toml"}));
  EXPECT_TRUE(fs::exists(d / "backups/fendrel-backup-1/manifest.json"));
}

}  // namespace
}  // namespace fendrel::datenhaltung
