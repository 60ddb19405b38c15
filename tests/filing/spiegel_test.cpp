/*
 * Exercises the mirror of the document store on real folders. The target check answers with an
 * empty text when a folder may be used and with a message otherwise. Reconciling then links the
 * documents of the store into the target and removes what no longer belongs there. The second test
 * is one continuous story: each reconcile works on the state the one before it left, so its steps
 * cannot be reordered.
 */
#include "fendrel/filing/spiegel.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fendrel/util/fs.hpp"
#include "support/tempdir.hpp"

namespace fendrel {
namespace {

namespace fs = std::filesystem;

void schreibe(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  util::write_atomic(p, text);
}

// Two paths with the same inode number on one file system are the same file, which shows a hard
// link rather than a copy.
ino_t knoten(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(Spiegel, TargetCheck) {
  test::TempDir daten, ziel;
  config::Settings s;
  s.data_dir = daten.path() / "daten";
  fs::create_directories(s.data_dir);
  EXPECT_EQ(spiegel::pruefe_ziel("  ", s), "");
  EXPECT_EQ(spiegel::pruefe_ziel("backup/spiegel", s), "Bitte einen vollständigen Pfad angeben.");
  // The parent of the data folder is refused as well as the folder itself and anything inside it.
  for (const auto& p : {s.data_dir, s.data_dir / "innen", daten.path()})
    EXPECT_EQ(spiegel::pruefe_ziel(p.string(), s),
              "Der Spiegel darf nicht im Datenordner liegen. Er wäre sonst sein eigener Inhalt.");
  util::write_atomic(ziel / "datei", "x");
  EXPECT_EQ(spiegel::pruefe_ziel((ziel / "datei").string(), s), "Dort liegt eine Datei, kein Ordner.");
  EXPECT_NE(spiegel::pruefe_ziel(ziel.path().string(), s), "");
  fs::remove(ziel / "datei");
  // A folder named like one of the store and a system file do not count as foreign, unlike the
  // plain file before.
  fs::create_directories(ziel / "Finanzen");
  util::write_atomic(ziel / ".DS_Store", "x");
  EXPECT_EQ(spiegel::pruefe_ziel(ziel.path().string(), s), "");
  EXPECT_TRUE(spiegel::abgleichen(s).ziel.empty());  // empty setting: nothing happens
}

TEST(Spiegel, ReconcileLinksAndSurvivesASecondRun) {
  test::TempDir daten, ziel;
  config::Settings s;
  s.data_dir = daten.path();
  auto st = s.store_dir();
  schreibe(st / "Finanzen/Eingangsbelege/2026/08_August/a.pdf", "A");
  schreibe(st / "Finanzen/Eingangsbelege/2026/08_August/a.md", "md");
  schreibe(st / "Finanzen/Eingangsbelege/2026/08_August/a.ocr.txt", "t");
  schreibe(st / "Eigene Ablage/b.pdf", "B");  // a top folder a person made
  schreibe(st / "lose.pdf", "L");             // a document at the store root
  schreibe(st / "_zum_loeschen/weg.pdf", "W");
  schreibe(st / "Finanzen/Übergaben/2026/x.pdf", "U");
  schreibe(st / ".fendrel-ablage", "unterlagen\n");
  s.paths.set_ablage_spiegel((ziel.path() / "spiegel").string());

  auto b = spiegel::abgleichen(s);
  EXPECT_TRUE(b.fehler.empty()) << (b.fehler.empty() ? "" : b.fehler[0]);
  // Only a.pdf, b.pdf and lose.pdf are mirrored. The two side files, the trash, the handovers and
  // the marker file stay out.
  EXPECT_EQ(b.verknuepft, 3);
  EXPECT_EQ(b.dazu(), 3);
  auto sp = ziel.path() / "spiegel";
  EXPECT_EQ(knoten(sp / "Finanzen/Eingangsbelege/2026/08_August/a.pdf"),
            knoten(st / "Finanzen/Eingangsbelege/2026/08_August/a.pdf"));
  EXPECT_FALSE(fs::exists(sp / "Finanzen/Eingangsbelege/2026/08_August/a.md"));
  EXPECT_FALSE(fs::exists(sp / "_zum_loeschen"));
  EXPECT_FALSE(fs::exists(sp / "Finanzen/Übergaben"));

  // The mirror's own entries are not foreign at the next check.
  EXPECT_EQ(spiegel::pruefe_ziel(sp.string(), s), "");
  schreibe(sp / "Finanzen/notes.md", "stray");
  schreibe(sp / "Finanzen/.DS_Store", "x");
  b = spiegel::abgleichen(s);
  EXPECT_TRUE(b.fehler.empty()) << (b.fehler.empty() ? "" : b.fehler[0]);
  EXPECT_EQ(b.unveraendert, 3);
  // The stray note goes, while .DS_Store is left alone and not counted.
  EXPECT_EQ(b.entfernt, 1);
  EXPECT_TRUE(fs::exists(sp / "Finanzen/.DS_Store"));

  // A moved document shows at its new place; the old one and its emptied folders go.
  fs::create_directories(st / "Privat");
  // For the mirror a move is one new link plus one removal, not a change in place.
  fs::rename(st / "Eigene Ablage/b.pdf", st / "Privat/b.pdf");
  b = spiegel::abgleichen(s);
  EXPECT_EQ(b.verknuepft, 1);
  EXPECT_EQ(b.entfernt, 1);
  EXPECT_FALSE(fs::exists(sp / "Eigene Ablage"));
  EXPECT_TRUE(fs::exists(sp / "Privat/b.pdf"));

  // Foreign content is still refused.
  schreibe(sp / "fremd.txt", "x");
  EXPECT_NE(spiegel::pruefe_ziel(sp.string(), s), "");
}

}  // namespace
}  // namespace fendrel
