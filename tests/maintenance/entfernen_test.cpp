// Removal of the program: the inventory, the scripts, and what they remove.
#include "fendrel/maintenance/entfernen.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fendrel/core/prozess.hpp"
#include "fendrel/maintenance/datenhaltung.hpp"
#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"
#include "support/umgebungsvariable.hpp"

namespace fendrel::entfernen {
namespace {

void datei(const fs::path& p, std::string_view inhalt = "x") {
  fs::create_directories(p.parent_path());
  util::write_atomic(p, inhalt);
}

// Gives the id of a process that has already ended. Without waitpid the child would remain as a
// zombie and its id would still be in use.
pid_t beendeter_prozess() {
  pid_t p = ::fork();
  // Leaves at once, so the child does not continue with the tests.
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(Entfernen, SizesAndProgramPath) {
  struct Fall {
    std::uint64_t bytes;
    bool da;
    std::string text;
  };
  // The unit is chosen before rounding: 1,048,575 bytes are one short of a megabyte and round up
  // to 1024 KB, one byte more gives 1 MB. Gigabytes carry one decimal. Zero bytes read differently
  // for a missing and for an empty place.
  for (const auto& f : std::vector<Fall>{{0, false, "nicht vorhanden"},
                                         {0, true, "leer"},
                                         {1'048'575, true, "1024 KB"},
                                         {1'048'576, true, "1 MB"},
                                         {1'073'741'824, true, "1.0 GB"}}) {
    Posten p;
    p.bytes = f.bytes;
    p.da = f.da;
    EXPECT_EQ(p.groesse(), f.text) << f.bytes;
  }
  // The path is cut back to the .app bundle. With false as second argument, or for a binary
  // outside a bundle, there is no result.
  EXPECT_EQ(programm_pfad("/Applications/fendrel.app/Contents/MacOS/fendrel"), fs::path("/Applications/fendrel.app"));
  EXPECT_FALSE(programm_pfad("/Applications/fendrel.app/Contents/MacOS/fendrel", false));
  EXPECT_FALSE(programm_pfad("/home/u/fendrel/build/fendrel"));
}

TEST(Entfernen, InventoryFollowsTheLevel) {
  test::TempDir t;
  config::Settings s;
  s.data_dir = t / "daten";
  datei(s.data_dir / "dokumente/a.pdf", std::string(2048, 'a'));
  datei(s.data_dir / "ollama/bin/ollama");
  for (bool alles : {false, true}) {
    auto liste = bestand(s.data_dir, s, alles);
    // The entries are addressed by fixed positions below, so a shorter list must stop the test
    // here.
    ASSERT_GE(liste.size(), 11u);
    EXPECT_EQ(liste[0].wo, "kein Paket (Quellcode-Checkout)");
    EXPECT_FALSE(liste[0].da);
    EXPECT_TRUE(liste[1].da);
    // Positions 0 to 6 go at both levels; from 7 on an entry goes just when all data is to be
    // removed. Position 7 holds the documents, here 2048 bytes or 2 KB.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(liste[i].geht) << i;
    for (std::size_t i = 7; i < liste.size(); ++i) EXPECT_EQ(liste[i].geht, alles) << i;
    EXPECT_EQ(liste[7].groesse(), "2 KB");
  }
  // A backup target outside the data folder is left alone even at the level that removes
  // everything.
  s.backup.set_target_dir((t / "woanders").string());
  auto liste = bestand(s.data_dir, s, true);
  EXPECT_FALSE(liste[9].geht);
  EXPECT_EQ(liste[9].hinweis, "liegt außerhalb des Datenordners, wird nicht angefasst");
}

TEST(Entfernen, ScriptRemovesTheProgramsPlacesAndKeepsTheDocuments) {
  test::TempDir t;
  config::Settings s;
  // Apostrophe, space and percent sign in the path put the quoting of both script kinds to the
  // test.
  s.data_dir = t / "it's 100% daten";
  for (const char* n : {"dokumente/a.pdf", "ollama/x", "fenster/Cookies", "logs/processing.log", "updates/u.bin",
                        "laeuft.json", "config.toml"})
    datei(s.data_dir / n);
  auto sk = skript(s.data_dir, s, false, beendeter_prozess());
  EXPECT_EQ(sk.endung, ".sh");
  auto pfad = t / "entfernen.sh";
  util::write_atomic(pfad, sk.text);
  // The script is really run, so its effect on disk is checked and not just its text.
  auto r = prozess::ausfuehren({"/bin/bash", pfad.string()});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  for (const char* weg : {"ollama", "fenster", "logs", "updates", "laeuft.json"})
    EXPECT_FALSE(fs::exists(s.data_dir / weg)) << weg;
  EXPECT_TRUE(fs::exists(s.data_dir / "dokumente/a.pdf"));
  EXPECT_TRUE(fs::exists(s.data_dir / "config.toml"));
  // The script deletes itself at the end.
  EXPECT_FALSE(fs::exists(pfad));

  // The Windows script is just read here. In a batch file a percent sign has to be doubled to
  // stand for itself.
  auto w = skript(s.data_dir, s, false, 42, System::windows);
  EXPECT_EQ(w.endung, ".cmd");
  EXPECT_NE(w.text.find("it's 100%% daten"), std::string::npos);
  EXPECT_EQ(w.text.find("\r\n\n"), std::string::npos);
}

// What `fendrel autostart install` and `make install` leave in the user's
// XDG folders is listed before the removal and goes with it.
TEST(Entfernen, LinuxDesktopAndAutostartEntriesAreListedAndRemoved) {
  test::TempDir t;
  // Both folders are redirected into the temporary one, so neither the inventory nor the script
  // reaches the real desktop entries of the user running the tests.
  test::Umgebungsvariable konfig("XDG_CONFIG_HOME", (t / "konfig").c_str());
  test::Umgebungsvariable daten("XDG_DATA_HOME", (t / "teilen").c_str());
  config::Settings s;
  s.data_dir = t / "daten";
  datei(s.data_dir / "dokumente/a.pdf");
  auto liste = bestand(s.data_dir, s, false);
  EXPECT_EQ(liste[5].wo, "keiner");
  EXPECT_FALSE(liste[5].da);
  EXPECT_EQ(liste[6].wo, "keine");
  EXPECT_FALSE(liste[6].da);

  const auto autostart = t / "konfig/autostart/fendrel.desktop";
  const auto menue = t / "teilen/applications/fendrel.desktop";
  const auto senden = t / "teilen/Thunar/sendto/fendrel-senden.desktop";
  // An entry of another program in the same folder must survive: removal goes by file and not by
  // folder.
  const auto fremd = t / "teilen/applications/anderes.desktop";
  for (const auto& p : {autostart, menue, senden, fremd}) datei(p, "[Desktop Entry]\n");
  liste = bestand(s.data_dir, s, false);
  EXPECT_EQ(liste[5].wo, autostart.string());
  EXPECT_TRUE(liste[5].da);
  // Menu entry and send-to entry share one position in the list, joined by a comma.
  EXPECT_EQ(liste[6].wo, menue.string() + ", " + senden.string());
  EXPECT_TRUE(liste[6].da && liste[6].geht);

  auto pfad = t / "entfernen.sh";
  util::write_atomic(pfad, skript(s.data_dir, s, false, beendeter_prozess()).text);
  auto r = prozess::ausfuehren({"/bin/bash", pfad.string()});
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  for (const auto& p : {autostart, menue, senden}) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(fremd));
  EXPECT_TRUE(fs::exists(s.data_dir / "dokumente/a.pdf"));
}

TEST(Entfernen, AllDataOnlyWhenTheProtectionAllowsIt) {
  test::TempDir t;
  config::Settings s;
  s.data_dir = t / "daten";
  datei(s.data_dir / "dokumente/a.pdf");
  // The protection throws before a script exists, so the process id given here plays no part.
  EXPECT_THROW(skript(s.data_dir, s, true, 1), datenhaltung::AufbewahrungFehler);
  // Without the documents just the configuration is left, which does not lock, and the same call
  // now delivers a script.
  fs::remove_all(s.data_dir / "dokumente");
  datei(s.data_dir / "config.toml");
  auto sk = skript(s.data_dir, s, true, beendeter_prozess());
  auto pfad = t / "alles.sh";
  util::write_atomic(pfad, sk.text);
  EXPECT_EQ(prozess::ausfuehren({"/bin/bash", pfad.string()}).returncode, 0);
  // The data folder itself goes, while its parent stays.
  EXPECT_FALSE(fs::exists(s.data_dir));
  EXPECT_TRUE(fs::exists(t.path()));
}

}  // namespace
}  // namespace fendrel::entfernen
