/*
 * Tests choosing, recording and moving a data folder against real files, SQLite databases and
 * child processes. The fixture points HOME and XDG_CONFIG_HOME into a temporary directory, so the
 * pointer file and the forwarding file land there and not in the account of whoever runs the
 * tests. A move takes two steps: merke_umzug records it in the pointer, and a later
 * fuehre_umzug_aus carries it out and may return a sentence for the user. The tests then compare
 * both folders, the pointer and that sentence. Process-wide switches in detail forbid renaming or
 * fake the free space to force the rarer paths, and they must be reset after each test.
 */
#include "fendrel/core/datenordner.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "fendrel/core/config.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

extern char** environ;

using namespace fendrel::datenordner;
using fendrel::test::TempDir;
using fendrel::util::Json;
namespace fs = std::filesystem;

namespace {

class DatenordnerTest : public ::testing::Test {
 protected:
  // The old values are copied into strings before the first setenv, because a pointer from getenv
  // may not survive a change to the environment. The data folder variable is cleared so that a
  // value from the calling shell cannot reach the code under test.
  void SetUp() override {
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "FENDREL_DATA_DIR"}) {
      const char* old = std::getenv(v);
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    ::unsetenv("FENDREL_DATA_DIR");
  }
  void TearDown() override {
    // Both switches outlive a test object. Resetting them here also covers a test that an ASSERT
    // ended early.
    detail::umbenennen_verbieten(false);
    detail::freier_platz(std::nullopt);
    // A variable that was unset before is removed again, not set to an empty string.
    for (auto& [n, v] : saved_) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
  }

  fs::path vorgabe() { return home.path() / "fendrel-daten"; }

  // A data folder with settings, a document and a SQLite database whose
  // newest rows still stand in the write-ahead log.
  void lege_daten_an(const fs::path& dir) {
    // A failed ASSERT leaves only this helper, which is why it has to return void; the calling
    // test carries on.
    fs::create_directories(dir / "dokumente" / "2025");
    fs::create_directories(dir / "database");
    fendrel::util::write_atomic(dir / "config.toml", "[ocr]\ndpi = 200\n");
    fendrel::util::write_atomic(dir / "dokumente" / "2025" / "beleg.pdf", "%PDF-1.4 beleg");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "database" / "fendrel.sqlite").c_str(), &db), SQLITE_OK);
    // With automatic checkpoints off, the three rows stay in the -wal file as long as this
    // connection is open. A plain copy of the main file alone would lack them.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    offene_db_ = db;  // kept open so the WAL is not checkpointed away
  }
  // Closing the last connection writes the log back into the main file and removes the -wal file.
  // Setting the handle to null turns a second call, such as the one from the destructor, into a
  // no-op.
  void schliesse_db() {
    if (offene_db_) sqlite3_close(offene_db_);
    offene_db_ = nullptr;
  }
  // Returns -1 if opening, preparing or stepping fails, so a missing database differs from an
  // empty table. Opening read-only keeps the check from creating the file it looks for.
  static int zeilen(const fs::path& dbfile) {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(dbfile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    // SQLite can hand out a handle even when opening fails, so the close stands outside the
    // success branch.
    sqlite3_close(db);
    return n;
  }
  // The destructor body runs before the members are destroyed, so the database is closed before
  // the temporary directories go away.
  ~DatenordnerTest() override { schliesse_db(); }

  TempDir home;
  TempDir work;
  sqlite3* offene_db_ = nullptr;
  // nullopt marks a variable that was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Asks from a separate process whether the folder's lock can be had, since holds within one
// process share a count and would not refuse each other. The tests read exit code 0 as free and 1
// as refused; -1 means the child did not start or did not exit normally.
int probe(const fs::path& folder) {
  fs::path exe = fs::path(FENDREL_TEST_BINARY_DIR) / "tests" / "sperre_probe";
  std::string a0 = exe.string(), a1 = folder.string();
  // argv needs writable char pointers, so the two strings must stay alive until the spawn call
  // returns.
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(DatenordnerTest, PlacesFollowXdgAndHome) {
  EXPECT_EQ(zeiger_datei(), home.path() / "cfg" / "fendrel" / "ordner.json");
  EXPECT_EQ(weiterleitung_datei(), vorgabe() / "umgezogen.json");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(zeiger_ordner(), home.path() / ".config" / "fendrel");
}

TEST_F(DatenordnerTest, PointerWithNonTextValuesReadsAsEmpty) {
  fs::create_directories(zeiger_ordner());
  fendrel::util::write_atomic(zeiger_datei(), R"({"ordner": 5, "vorher": "/a"})");
  Json z = lese_zeiger();
  EXPECT_FALSE(z.contains("ordner"));
  EXPECT_EQ(z["vorher"], "/a");
  EXPECT_FALSE(gewaehlter_ordner().has_value());
  // Valid JSON that is not an object, and below it text that is no JSON at all, both read as an
  // empty pointer instead of throwing.
  fendrel::util::write_atomic(zeiger_datei(), "[1, 2]");
  EXPECT_TRUE(lese_zeiger().empty());
  fendrel::util::write_atomic(zeiger_datei(), "kaputt{");
  EXPECT_TRUE(lese_zeiger().empty());
}

TEST_F(DatenordnerTest, ForwardingFileRestoresALostPointerOnlyWhenItLeadsToData) {
  fs::path anders = work.path() / "anders";
  fs::create_directories(anders);
  fs::create_directories(vorgabe());
  fendrel::util::write_atomic(weiterleitung_datei(), Json{{"ordner", anders.string()}}.dump());
  // No program data there: ignored.
  EXPECT_FALSE(gewaehlter_ordner().has_value());
  gleiche_weiterleitung_ab();
  EXPECT_FALSE(fs::exists(zeiger_datei()));
  // With a store folder it counts and restores the pointer.
  fs::create_directories(anders / "dokumente");
  EXPECT_EQ(gewaehlter_ordner(), anders);
  gleiche_weiterleitung_ab();
  EXPECT_EQ(lese_zeiger()["ordner"], anders.string());
  // A default folder set up anew is never hidden by an old forwarding.
  fs::remove(zeiger_datei());
  fs::create_directories(vorgabe() / "database");
  // Empty files are enough here: the default folder counts as set up although the forwarding file
  // in it still names the other folder.
  fendrel::util::write_atomic(vorgabe() / "config.toml", "");
  fendrel::util::write_atomic(vorgabe() / "database" / "fendrel.sqlite", "");
  EXPECT_FALSE(gewaehlter_ordner().has_value());
  EXPECT_EQ(fendrel::config::resolve_data_dir(), vorgabe());
}

TEST_F(DatenordnerTest, TargetChecksGiveTheirSentences) {
  fs::path quelle = work.path() / "daten";
  lege_daten_an(quelle);
  fs::path datei = work.path() / "datei";
  fendrel::util::write_atomic(datei, "x");
  fs::path voll = work.path() / "voll";
  fs::create_directories(voll / "irgendwas");
  fs::path fremd = work.path() / "fremd";
  fs::create_directories(fremd / "dokumente");
  struct Case {
    std::string ziel;
    std::string grund;
  };
  // Each target breaks one rule and must yield exactly that rule's sentence. The trailing slash in
  // the third case shows that paths are not compared as raw text.
  const std::vector<Case> cases = {
      {"  ", "Bitte einen Ordner wählen."},
      {"relativ/pfad", "Bitte einen vollständigen Pfad angeben."},
      {quelle.string() + "/", "Das ist schon der aktuelle Datenordner."},
      {(quelle / "unter").string(), "Der Zielordner liegt im Datenordner. Dann verschiebt sich fendrel in sich selbst."},
      {work.path().string(), "Der Datenordner liegt schon im Zielordner. Bitte einen Ordner daneben wählen."},
      {datei.string(), "Dort liegt eine Datei, kein Ordner."},
      {voll.string(), "Der Ordner ist nicht leer. Bitte einen leeren Ordner wählen."},
      {fremd.string(), "In diesem Ordner liegen schon fendrel-Daten. Bitte einen leeren Ordner wählen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ziel);
    auto r = pruefe_ziel(c.ziel, quelle);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.grund, c.grund);
  }
  // A refused target must not be left behind as a new folder inside the data.
  EXPECT_FALSE(fs::exists(quelle / "unter"));

  // A missing target three levels deep is created for the probe and removed again.
  fs::path tief = work.path() / "a" / "b" / "c";
  auto r = pruefe_ziel(tief.string(), quelle);
  EXPECT_TRUE(r.ok) << r.grund;
  EXPECT_GT(r.noetig_bytes, 0u);
  EXPECT_FALSE(fs::exists(work.path() / "a"));
  // Space: 100 bytes free for 95 bytes of data is too little (100 < 104.5).
  fs::path klein = work.path() / "klein";
  fs::create_directories(klein);
  fendrel::util::write_atomic(klein / "config.toml", std::string(95, 'x'));
  detail::freier_platz(100);
  r = pruefe_ziel(tief.string(), klein);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.grund, "Dort ist zu wenig Platz: 95 B werden gebraucht, 100 B sind frei.");
  EXPECT_EQ(r.noetig_bytes, 95u);
  // 95 bytes plus a tenth is 104.5, so 105 is the smallest whole number that passes. Together with
  // the refusal at 100 this pins the margin from both sides.
  detail::freier_platz(105);
  EXPECT_TRUE(pruefe_ziel(tief.string(), klein).ok);
  detail::freier_platz(std::nullopt);
  // The default folder holding only the forwarding file counts as empty.
  fs::create_directories(vorgabe());
  fendrel::util::write_atomic(vorgabe() / "umgezogen.json", "{}");
  EXPECT_TRUE(pruefe_ziel(vorgabe().string(), quelle).ok);
}

TEST_F(DatenordnerTest, PendingMoveIsCarriedOutAtStartByRename) {
  fs::path quelle = work.path() / "daten";
  lege_daten_an(quelle);
  // Closing first folds the log into the main file, so the rename moves a database at rest.
  schliesse_db();
  fs::path ziel = work.path() / "neu" / "ort";
  auto r = merke_umzug(quelle, ziel.string());
  ASSERT_TRUE(r.ok) << r.grund;
  // Until the next start the data stay where they are.
  EXPECT_EQ(gewaehlter_ordner(), quelle);
  EXPECT_EQ(fendrel::config::resolve_data_dir(), quelle);
  EXPECT_TRUE(umzug_kann_gelingen());

  auto satz = fuehre_umzug_aus();
  ASSERT_TRUE(satz.has_value());
  EXPECT_EQ(*satz, "Der Datenordner liegt jetzt in " + ziel.string() + ".");
  EXPECT_FALSE(fs::exists(quelle));
  EXPECT_EQ(fendrel::util::read_file(ziel / "dokumente" / "2025" / "beleg.pdf"), "%PDF-1.4 beleg");
  EXPECT_EQ(zeilen(ziel / "database" / "fendrel.sqlite"), 3);
  Json z = lese_zeiger();
  EXPECT_EQ(z["ordner"], ziel.string());
  // The former location is kept in the pointer after the move.
  EXPECT_EQ(z["vorher"], quelle.string());
  EXPECT_FALSE(z.contains("umzug_von"));
  EXPECT_FALSE(offener_umzug().has_value());
  EXPECT_EQ(fendrel::config::resolve_data_dir(), ziel);
  // The forwarding file in the default folder repeats the location.
  EXPECT_EQ(weiterleitung(), ziel);
  // A script still naming the old folder is led to the new one.
  EXPECT_EQ(fendrel::config::resolve_data_dir(quelle.string()), ziel);
  // Nothing is pending any more, so a further start moves nothing and has nothing to report.
  EXPECT_FALSE(fuehre_umzug_aus().has_value());
}

TEST_F(DatenordnerTest, MoveAcrossVolumesCopiesWithTheDatabaseBackup) {
  fs::path quelle = work.path() / "daten";
  lege_daten_an(quelle);  // database stays open: rows are in the WAL
  fs::path wal = quelle / "database" / "fendrel.sqlite-wal";
  ASSERT_TRUE(fs::exists(wal));
  fs::path ziel = work.path() / "ziel";
  ASSERT_TRUE(merke_umzug(quelle, ziel.string()).ok);
  // Forbidding the rename stands in for a target on another volume and forces the copying path.
  detail::umbenennen_verbieten(true);
  auto satz = fuehre_umzug_aus();
  ASSERT_TRUE(satz.has_value());
  // No log arrives at the target, yet all three rows do: the copy took them in through the open
  // source's WAL.
  EXPECT_FALSE(fs::exists(ziel / "database" / "fendrel.sqlite-wal"));
  EXPECT_EQ(zeilen(ziel / "database" / "fendrel.sqlite"), 3);
  EXPECT_EQ(fendrel::util::read_file(ziel / "config.toml"), "[ocr]\ndpi = 200\n");
  EXPECT_EQ(fendrel::util::read_file(ziel / "dokumente" / "2025" / "beleg.pdf"), "%PDF-1.4 beleg");
  // The source is retired under a new name, never deleted.
  auto alt = altlast();
  ASSERT_TRUE(alt.has_value());
  EXPECT_NE(alt->filename().string().find("daten.alt-"), std::string::npos);
  EXPECT_TRUE(fs::exists(*alt / "config.toml"));
  EXPECT_FALSE(fs::exists(quelle));
  // The connection still has the retired files open, so it is closed before they are deleted.
  schliesse_db();
  fs::remove_all(*alt);
  EXPECT_FALSE(altlast().has_value());
}

TEST_F(DatenordnerTest, FailingMoveLeavesTheSourceAsItWas) {
  fs::path quelle = work.path() / "daten";
  lege_daten_an(quelle);
  schliesse_db();
  fs::path ziel = work.path() / "ziel";
  ASSERT_TRUE(merke_umzug(quelle, ziel.string()).ok);

  // The target filled up after the move was recorded.
  fs::create_directories(ziel);
  fendrel::util::write_atomic(ziel / "fremd.txt", "x");
  auto satz = fuehre_umzug_aus();
  ASSERT_TRUE(satz.has_value());
  EXPECT_EQ(*satz, "Der Datenordner bleibt in " + quelle.string() + ": Der Zielordner " + ziel.string() +
                       " ist nicht leer.");
  EXPECT_TRUE(fs::exists(quelle / "config.toml"));
  EXPECT_EQ(gewaehlter_ordner(), quelle);
  auto f = umzugsfehler();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->text, *satz);
  // The same failure again keeps the time of the first.
  fendrel::util::Json z = lese_zeiger();
  // The stored time is replaced by one that no real run could produce. Two runs within the same
  // minute would otherwise look alike even if the time were rewritten.
  z["umzug_fehler_zeit"] = "2000-01-01 00:00";
  schreibe_zeiger(z);
  fuehre_umzug_aus();
  EXPECT_EQ(umzugsfehler()->zeit, "2000-01-01 00:00");

  // A copy that breaks midway (a special file) removes the partial target.
  fs::remove_all(ziel);
  // A FIFO is neither a regular file nor a folder, so the copy cannot take it over. Renaming is
  // forbidden as well, because a rename would carry it along unnoticed.
  ASSERT_EQ(::mkfifo((quelle / "dokumente" / "rohr").c_str(), 0600), 0);
  detail::umbenennen_verbieten(true);
  satz = fuehre_umzug_aus();
  ASSERT_TRUE(satz.has_value());
  // rfind with position 0 tests for a prefix; the reason after the colon is left open.
  EXPECT_EQ(satz->rfind("Der Datenordner konnte nicht nach " + ziel.string() + " verschoben werden: ", 0), 0u)
      << *satz;
  EXPECT_FALSE(fs::exists(ziel));
  EXPECT_EQ(lese_zeiger()["umzug_fehler"], "fehler");
  EXPECT_EQ(fendrel::util::read_file(quelle / "dokumente" / "2025" / "beleg.pdf"), "%PDF-1.4 beleg");
  EXPECT_EQ(zeilen(quelle / "database" / "fendrel.sqlite"), 3);
  // A failed move stays recorded, so a later start can try again.
  EXPECT_TRUE(offener_umzug().has_value());

  // Withdrawn: back to no pointer at all.
  verwirf_umzug();
  EXPECT_FALSE(offener_umzug().has_value());
  EXPECT_EQ(gewaehlter_ordner(), quelle);
}

TEST_F(DatenordnerTest, SecondProcessIsRefusedTheLock) {
  fs::path ordner = work.path() / "daten";
  fs::create_directories(ordner);
  EXPECT_EQ(probe(ordner), 0);
  {
    Ordnersperre a(ordner);
    ASSERT_TRUE(a.nehmen());
    EXPECT_EQ(probe(ordner), 1);
    // Another spelling of the same folder is the same lock.
    EXPECT_EQ(probe(work.path() / "x" / ".." / "daten"), 1);
    // A second holder in the same process is admitted and counted. Releasing b leaves the hold of
    // a in force, and the lock falls only with the last release.
    Ordnersperre b(ordner);
    EXPECT_TRUE(b.nehmen());
    b.freigeben();
    EXPECT_TRUE(a.gehalten());
    EXPECT_EQ(probe(ordner), 1);
    a.freigeben();
    EXPECT_EQ(probe(ordner), 0);
    // Taken once more so that the destructor has a hold to give up at the end of the block.
    ASSERT_TRUE(a.nehmen());
  }
  // The destructor released it.
  EXPECT_EQ(probe(ordner), 0);
  struct stat st {};
  // The lock file remains after the release, readable and writable by its owner only.
  ASSERT_EQ(::stat(Ordnersperre(ordner).datei().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatenordnerTest, MoveWaitsWhileAnotherProcessHoldsTheSource) {
  fs::path quelle = work.path() / "daten";
  lege_daten_an(quelle);
  schliesse_db();
  fs::path ziel = work.path() / "ziel";
  ASSERT_TRUE(merke_umzug(quelle, ziel.string()).ok);
  // Our own hold does not block the move (shared count within the process).
  Ordnersperre wir(quelle);
  ASSERT_TRUE(wir.nehmen());
  EXPECT_TRUE(fuehre_umzug_aus().has_value());
  // The move gives back only its own hold; the one taken before it is still counted.
  EXPECT_TRUE(wir.gehalten());
}

TEST_F(DatenordnerTest, LockKeyIsTheSameForEverySpelling) {
  fs::path echt = work.path() / "echt";
  fs::create_directories(echt);
  fs::create_directory_symlink(echt, work.path() / "link");
  EXPECT_EQ(sperr_schluessel(echt), sperr_schluessel(work.path() / "link"));
  // The tilde is expanded through HOME, which the fixture has set. Neither spelling exists on
  // disk, so a key does not need an existing folder.
  EXPECT_EQ(sperr_schluessel(home.path() / "d"), sperr_schluessel("~/d"));
  // Linux paths are case-sensitive.
  EXPECT_NE(sperr_schluessel("/Users/a/Daten"), sperr_schluessel("/users/A/daten"));
  // NFC: a decomposed umlaut is the same folder name.
  EXPECT_EQ(sperr_schluessel("/tmp/M\xC3\xBCller"), sperr_schluessel("/tmp/Mu\xCC\x88ller"));
}

TEST_F(DatenordnerTest, HumanSizes) {
  // Units step by 1024: 1023 stays in bytes without a decimal, and 1536 / 1024 gives 1.5 KB. GB is
  // the largest unit, so 5 * 2^40 bytes print as 5120.0 GB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {1048576, "1.0 MB"}, {5ull << 40, "5120.0 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(menschlich(bytes), text) << bytes;
}

TEST_F(DatenordnerTest, ReferencesAndConfiguredFolder) {
  fs::path ort = work.path() / "ort";
  fs::create_directories(ort / "dokumente");
  schreibe_zeiger(Json{{"ordner", ort.string()}});
  EXPECT_TRUE(ist_eingestellt(ort));
  EXPECT_FALSE(ist_eingestellt(vorgabe()));
  auto [dateien, ordner] = verweise_auf(ort);
  // Comparing whole vectors fixes the order too: the pointer comes before the forwarding file, and
  // their folders follow in the same order.
  EXPECT_EQ(dateien, (std::vector<fs::path>{zeiger_datei(), weiterleitung_datei()}));
  EXPECT_EQ(ordner, (std::vector<fs::path>{zeiger_ordner(), vorgabe()}));
  // Back at the default: the forwarding file goes away.
  schreibe_zeiger(Json{{"ordner", vorgabe().string()}});
  EXPECT_FALSE(fs::exists(weiterleitung_datei()));
}

TEST_F(DatenordnerTest, MissingSourceWaitsOrCompletesAnEarlierMove) {
  fs::path quelle = work.path() / "weg";
  fs::path ziel = work.path() / "ziel";
  // Written by hand to set up a pending move: umzug_von names the source and ordner the target,
  // and neither exists yet.
  schreibe_zeiger(Json{{"ordner", ziel.string()}, {"umzug_von", quelle.string()}});
  EXPECT_FALSE(umzug_kann_gelingen());
  auto satz = fuehre_umzug_aus();
  ASSERT_TRUE(satz.has_value());
  EXPECT_EQ(*satz, "Der Datenordner " + quelle.string() + " ist nicht zu finden. Der Umzug nach " + ziel.string() +
                       " wartet, bis er wieder erreichbar ist.");
  EXPECT_EQ(lese_zeiger()["umzug_fehler"], "quelle_fehlt");
  // The data arrived at the target by other means: the move counts as done.
  fs::create_directories(ziel / "dokumente");
  // Completing the move this way yields no sentence, since nothing was moved in this run. The
  // recorded error is cleared and the missing source is kept as vorher.
  EXPECT_FALSE(fuehre_umzug_aus().has_value());
  Json z = lese_zeiger();
  EXPECT_EQ(z["ordner"], ziel.string());
  EXPECT_EQ(z["vorher"], quelle.string());
  EXPECT_FALSE(z.contains("umzug_fehler"));
}
