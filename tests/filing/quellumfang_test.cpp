// The source walk over real folder trees.
#include "fendrel/filing/quellumfang.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fendrel/core/config.hpp"
#include "fendrel/db/migrations.hpp"
#include "fendrel/run/migrationsdienste.hpp"
#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;

namespace {

// The file holds its own name, so it is not empty. The stream is a temporary and closes at the end
// of the statement, before anyone reads the file.
void datei(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << p.filename().string();
}

// Runs one walk and returns the paths relative to the root in the order they were reported. They
// are not sorted here, since a test checks that order.
std::vector<std::string> gefunden(quellumfang::Durchgang& dg, const fs::path& wurzel) {
  std::vector<std::string> out;
  // The home folder passed along does not contain the test tree, so rules tied to the home folder
  // cannot interfere.
  dg.dateien(wurzel, [&](const quellumfang::Fund& f) { out.push_back(f.pfad.lexically_relative(wurzel).string()); },
             fs::path("/home/niemand"));
  return out;
}

TEST(Quellumfang, TechnicalFoldersAndCloudServices) {
  // A made-up home is enough, because these paths are judged without existing on disk.
  fs::path home = "/home/anna";
  struct Fall {
    const char* pfad;
    bool technisch;
  };
  // Some names count only in the right place: AppData is technical directly below the home folder
  // but not in /x. Library/Caches is technical while Library/CloudStorage is not, as synced
  // documents lie there.
  for (const auto& f : std::vector<Fall>{{"/x/.cache", true},
                                         {"/x/_erledigt", true},
                                         {"/x/Program Files (x86)", true},
                                         {"/x/Foto.photoslibrary", true},
                                         {"/home/anna/AppData", true},
                                         {"/x/AppData", false},
                                         {"/home/anna/Library/Caches", true},
                                         {"/home/anna/Library/CloudStorage", false},
                                         {"/home/anna/Applications", true},
                                         {"/x/Bilder", false},
                                         {"/x/Downloads", false}})
    EXPECT_EQ(quellumfang::technischer_ordner(f.pfad, home), f.technisch) << f.pfad;
  EXPECT_EQ(quellumfang::cloud_dienst("/Users/a/Library/CloudStorage/Dropbox/x.pdf"), "Dropbox");
  // A suffix set off by a dash still belongs to the service; OneDriveKram merely starts with the
  // same letters and must not match.
  EXPECT_EQ(quellumfang::cloud_dienst("/home/a/OneDrive - Firma/x.pdf"), "OneDrive");
  EXPECT_EQ(quellumfang::cloud_dienst("/home/a/OneDriveKram/x.pdf"), std::nullopt);
  EXPECT_EQ(quellumfang::cloud_dienst("/home/a/My Drive/x.pdf"), "Google Drive");
}

// Shifts the current time passed in instead of sleeping, so the test is quick and does not depend
// on the load of the machine.
TEST(Quellumfang, AFileRestsOnlyAfterTheSettleTime) {
  test::TempDir tmp;
  datei(tmp / "frisch.pdf");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "frisch.pdf").c_str(), &st), 0);
  auto jetzt = std::chrono::system_clock::now();
  // The limit lies between the two checks: after 2 seconds the file is still fresh, after 6 it is
  // not.
  EXPECT_TRUE(quellumfang::zu_frisch(st, jetzt + std::chrono::seconds(2)));
  EXPECT_FALSE(quellumfang::zu_frisch(st, jetzt + std::chrono::seconds(6)));
  // a clock more than a minute ahead never holds a file back
  EXPECT_FALSE(quellumfang::zu_frisch(st, jetzt - std::chrono::minutes(10)));
  // while the settle time is switched off, nothing waits
  quellumfang::OhneRuhezeit ruhe;
  // The same moment as in the first check, which found the file fresh. Only the object alive in
  // this scope makes the difference.
  EXPECT_FALSE(quellumfang::zu_frisch(st, jetzt + std::chrono::seconds(2)));
}

// A folder handed over by hand: fresh files that keep their size and times
// over one short look are taken at once, a file written during the look
// waits, and a settled file written again afterwards is fresh again.
TEST(Quellumfang, FreshFilesThatStopGrowingAreTakenAtOnce) {
  test::TempDir tmp;
  const auto eingang = tmp / "eingang";
  std::vector<fs::path> fotos;
  for (int i = 0; i < 5; ++i) fotos.push_back(eingang / ("foto" + std::to_string(i) + ".jpg"));
  for (const auto& p : fotos) datei(p);
  // Lies in a subfolder, so the look has to go deeper than the folder it was given.
  const auto wachsend = eingang / "unter" / "wachsend.jpg";
  datei(wachsend);
  // Reads the file's data anew on each call, so a change of size or time since the look is
  // noticed.
  auto frisch = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return quellumfang::zu_frisch(st);
  };
  // All must be fresh beforehand, otherwise the checks after the look would prove nothing.
  for (const auto& p : fotos) EXPECT_TRUE(frisch(p)) << p;

  // Atomic because this thread sets it while the writer reads it.
  std::atomic<bool> fertig{false};
  std::thread schreiber([&] {
    // Appends and flushes every 5 ms, so the size on disk really grows many times during a look of
    // 200 ms.
    std::ofstream o(wachsend, std::ios::app);
    while (!fertig) {
      o << "x" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  {
    // The look takes place in the constructor. The writer is told to stop only after it returns,
    // so it is writing for the whole look.
    quellumfang::Ausgewachsen gesehen({eingang}, std::chrono::milliseconds(200));
    fertig = true;
    // Joined before the checks, so the file no longer changes and the thread does not outlive the
    // variables it captured.
    schreiber.join();
    EXPECT_TRUE(gesehen.geschaut());
    EXPECT_EQ(gesehen.ruhig(), fotos.size());
    EXPECT_EQ(gesehen.wachsend(), 1u);
    for (const auto& p : fotos) EXPECT_FALSE(frisch(p)) << p;
    // Writing has ended by now, but the file changed during the look and so keeps waiting for the
    // settle time.
    EXPECT_TRUE(frisch(wachsend));
    // The added text changes the size, so the result of the look no longer holds for this file,
    // while its neighbour stays settled.
    std::ofstream(fotos[1], std::ios::app) << "mehr";
    EXPECT_TRUE(frisch(fotos[1]));
    EXPECT_FALSE(frisch(fotos[2]));
  }
  // Once the look is over, fresh files wait as before.
  EXPECT_TRUE(frisch(fotos[2]));
  // Without fresh files there is nothing to look at twice.
  datei(tmp / "leer" / ".keep");
  // The file served only to create the folder, which has to be empty for this check.
  fs::remove(tmp / "leer" / ".keep");
  quellumfang::Ausgewachsen nichts({tmp / "leer"});
  EXPECT_FALSE(nichts.geschaut());
  EXPECT_EQ(nichts.ruhig() + nichts.wachsend(), 0u);
}

TEST(Quellumfang, WalkOrderLinksHiddenAndUnreadable) {
  test::TempDir tmp;
  auto w = tmp / "q";
  datei(w / "b.pdf");
  datei(w / "a" / "z.pdf");
  datei(w / "a" / ".h.pdf");
  datei(w / ".versteckt" / "x.pdf");
  datei(tmp / "draussen" / "ziel.pdf");
  fs::create_directories(w / "gesperrt");
  datei(w / "gesperrt" / "n.pdf");
  // A linked folder is counted and passed over, while the linked file below is reported under the
  // path of the link. That makes one counted link and not two.
  fs::create_directory_symlink(tmp / "draussen", w / "ordnerlink");
  fs::create_symlink(tmp / "draussen" / "ziel.pdf", w / "c_link.pdf");
  ::chmod((w / "gesperrt").c_str(), 0);
  quellumfang::Durchgang dg;
  // Walks while the locked folder has no rights at all; they are restored directly afterwards so
  // the temporary tree can be deleted.
  auto f = gefunden(dg, w);
  ::chmod((w / "gesperrt").c_str(), 0755);
  // Folders and files are ordered together by name, so a/z.pdf comes before b.pdf. The hidden file
  // and the hidden folder do not appear.
  std::vector<std::string> erwartet = {"a/z.pdf", "b.pdf", "c_link.pdf"};
  // Root reads past the permission bits, so there the locked file is found as well, last by name.
  if (::geteuid() != 0) {
    EXPECT_EQ(dg.nicht_lesbar.size(), 1u);
  } else {
    erwartet.push_back("gesperrt/n.pdf");
  }
  EXPECT_EQ(f, erwartet);
  EXPECT_EQ(dg.verknuepfungen, 1);  // the linked folder is never entered
}

TEST(Quellumfang, ExclusionsFollowAMovedFolderButNotARenamedOne) {
  test::TempDir tmp;
  auto conn = db::connect(tmp / "f.sqlite");
  fendrel::migrationsdienste::migrate(conn);
  auto w = tmp / "q";
  datei(w / "privat" / "p.pdf");
  datei(w / "offen" / "o.pdf");
  auto a = quellumfang::ausschliessen(conn, w.string(), w / "privat");
  EXPECT_EQ(a.pfad, quellumfang::normiert(w / "privat"));
  {
    quellumfang::Durchgang dg;
    // Loaded from the database for each walk, so every block sees what the steps before it stored.
    dg.ausschluesse = quellumfang::Ausschlussliste::aus(&conn);
    EXPECT_EQ(gefunden(dg, w), std::vector<std::string>{"offen/o.pdf"});
    // a source inside the excluded area yields nothing
    EXPECT_TRUE(gefunden(dg, w / "privat").empty());
  }
  fs::create_directories(w / "neu");
  // A new parent but the same folder name counts as moved, so the exclusion still applies. The
  // walk reports the move in verschoben, and umziehen brings the stored path up to date.
  fs::rename(w / "privat", w / "neu" / "privat");
  {
    quellumfang::Durchgang dg;
    dg.ausschluesse = quellumfang::Ausschlussliste::aus(&conn);
    EXPECT_EQ(gefunden(dg, w), std::vector<std::string>{"offen/o.pdf"});
    ASSERT_EQ(dg.verschoben.size(), 1u);
    quellumfang::umziehen(conn, dg.verschoben[0].first, dg.verschoben[0].second);
  }
  EXPECT_EQ(quellumfang::ausschluesse(&conn)[0].pfad, quellumfang::normiert(w / "neu" / "privat"));
  // With a new name the exclusion no longer applies, and p.pdf turns up in the walk.
  fs::rename(w / "neu" / "privat", w / "anders");
  {
    quellumfang::Durchgang dg;
    dg.ausschluesse = quellumfang::Ausschlussliste::aus(&conn);
    EXPECT_EQ(gefunden(dg, w), (std::vector<std::string>{"anders/p.pdf", "offen/o.pdf"}));
  }
  // Returns the lifted exclusion with its mark set, or nothing for an unknown id. The list of
  // exclusions in force is empty afterwards.
  auto weg = quellumfang::aufheben(conn, a.id);
  ASSERT_TRUE(weg);
  EXPECT_TRUE(weg->aufgehoben);
  EXPECT_FALSE(quellumfang::aufheben(conn, 999));
  EXPECT_TRUE(quellumfang::ausschluesse(&conn).empty());
}

TEST(Quellumfang, OverlappingSourcesAndContainment) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  fs::create_directory_symlink(tmp / "a", tmp / "l");
  // The inner folder comes first on purpose: the result must not depend on the enclosing source
  // being named first. The link leads to the same folder and is contained too, not a second root.
  auto o = quellumfang::quellen_ordnen({(tmp / "a" / "b").string(), (tmp / "a").string(), (tmp / "l").string()});
  EXPECT_EQ(o.wurzeln, std::vector<std::string>{(tmp / "a").string()});
  ASSERT_EQ(o.enthalten.size(), 2u);
  EXPECT_EQ(o.enthalten[0].second, (tmp / "a").string());
  EXPECT_TRUE(quellumfang::liegt_in("/x/y", "/x/"));
  EXPECT_TRUE(quellumfang::liegt_in("/x", "/x"));
  // Compared by whole path components, so a shared beginning of the name is not enough.
  EXPECT_FALSE(quellumfang::liegt_in("/xy", "/x"));
  // Keeps the 64 bits and reads them as signed: 2^63 becomes the smallest value and 2^64 - 1
  // becomes -1.
  EXPECT_EQ(quellumfang::falten(9223372036854775808ull), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(quellumfang::falten(18446744073709551615ull), -1);
}

}  // namespace
