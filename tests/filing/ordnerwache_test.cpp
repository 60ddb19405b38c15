// The folder watcher with real folders, real inotify and real threads. The
// tests wait for outcomes with generous deadlines; they never measure time.
#include "fendrel/filing/ordnerwache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/tempdir.hpp"

namespace fs = std::filesystem;
using namespace fendrel;
using namespace std::chrono_literals;

namespace {

// Counts trigger calls and lets a test wait for a number of them.
struct Zaehler {
  std::mutex m;
  std::condition_variable cv;
  int aufrufe = 0;
  bool antwort = true;
  bool werfen = false;

  ordnerwache::Ordnerwache::Ausloeser ausloeser() {
    return [this] {
      std::lock_guard<std::mutex> l(m);
      ++aufrufe;
      cv.notify_all();
      if (werfen) throw std::runtime_error("Prüfung kaputt");
      return antwort;
    };
  }
  bool warten_auf(int n, std::chrono::seconds frist = 60s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, frist, [&] { return aufrufe >= n; });
  }
  int stand() {
    std::lock_guard<std::mutex> l(m);
    return aufrufe;
  }
};

void schreiben(const fs::path& p, const std::string& inhalt = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << inhalt;
}

// A notification layer that cannot start, so only the poll remains.
class Kaputt : public ordnerwache::Benachrichtigung {
 public:
  void beobachten(const std::string&, Empfaenger) override {}
  void starten() override { throw std::runtime_error("nicht verfügbar"); }
  void stoppen(std::chrono::milliseconds) override {}
};

}  // namespace

TEST(Ordnerwache, ABurstOfFilesInASubfolderLeadsToOneCheck) {
  test::TempDir tmp;
  auto quelle = tmp / "quelle";
  fs::create_directories(quelle / "scans");
  Zaehler z;
  // the default delay of the program (settle time plus half a second)
  ordnerwache::Ordnerwache wache(z.ausloeser());
  wache.abgleichen({quelle.string()});
  ASSERT_TRUE(wache.aktiv());
  ASSERT_TRUE(wache.systemmeldungen());
  for (int i = 0; i < 10; ++i) schreiben(quelle / "scans" / ("beleg" + std::to_string(i) + ".pdf"));
  ASSERT_TRUE(z.warten_auf(1));
  // the trigger found something: nothing else follows for this burst
  std::this_thread::sleep_for(std::chrono::duration<double>(ordnerwache::standard_verzoegerung() + 1.0));
  EXPECT_EQ(z.stand(), 1);
  wache.stoppen();
  EXPECT_FALSE(wache.aktiv());
}

TEST(Ordnerwache, AFolderMovedInWithItsFilesIsNoticed) {
  test::TempDir tmp;
  auto quelle = tmp / "quelle";
  fs::create_directories(quelle / "scans");
  schreiben(tmp / "draussen" / "a" / "b" / "rechnung.pdf");
  Zaehler z;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1);
  wache.abgleichen({quelle.string()});
  ASSERT_TRUE(wache.systemmeldungen());
  // below the source folder: its own time does not change, only the notices tell
  fs::rename(tmp / "draussen" / "a", quelle / "scans" / "a");
  EXPECT_TRUE(z.warten_auf(1));
}

TEST(Ordnerwache, ThePollAloneNoticesAFileDroppedIntoTheFolder) {
  test::TempDir tmp;
  auto quelle = tmp / "quelle";
  fs::create_directories(quelle);
  Zaehler z;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.2, [] { return std::make_unique<Kaputt>(); });
  wache.abgleichen({quelle.string(), (tmp / "gibt_es_nicht").string()});
  EXPECT_TRUE(wache.aktiv());
  EXPECT_FALSE(wache.systemmeldungen());
  EXPECT_EQ(wache.beobachtet(), std::vector<std::string>{quelle.string()});
  // notices lost: only the folder's changed time shows the new file
  std::this_thread::sleep_for(50ms);
  schreiben(quelle / "rechnung.pdf");
  EXPECT_TRUE(z.warten_auf(1));
}

TEST(Ordnerwache, OnlySupportedNamesCountAndPartialDownloadsWait) {
  Zaehler z;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1);
  wache.gemeldet("/irgendwo/rechnung.pdf.part");
  wache.gemeldet("/irgendwo/rechnung.crdownload");
  wache.gemeldet("/irgendwo/notizen");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(z.stand(), 0);
  wache.gemeldet("/irgendwo/RECHNUNG.PDF");
  EXPECT_TRUE(z.warten_auf(1));
}

// A download lands as `.part` and is renamed when complete: the notices of the
// partial file count for nothing, the rename to its final name triggers.
TEST(Ordnerwache, ADownloadTriggersOnlyWhenRenamedToItsName) {
  test::TempDir tmp;
  auto quelle = tmp / "quelle";
  fs::create_directories(quelle / "downloads");
  Zaehler z;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1);
  wache.abgleichen({quelle.string()});
  ASSERT_TRUE(wache.systemmeldungen());
  // in a subfolder, so the poll of the source folder's own time stays quiet
  schreiben(quelle / "downloads" / "rechnung.pdf.part", "halb");
  std::ofstream(quelle / "downloads" / "rechnung.pdf.part", std::ios::app) << "fertig";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(z.stand(), 0);
  fs::rename(quelle / "downloads" / "rechnung.pdf.part", quelle / "downloads" / "rechnung.pdf");
  EXPECT_TRUE(z.warten_auf(1));
}

TEST(Ordnerwache, ACheckThatFindsNothingIsRepeatedThreeTimes) {
  Zaehler z;
  z.antwort = false;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1);
  wache.gemeldet("/irgendwo/a.pdf");
  ASSERT_TRUE(z.warten_auf(4));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(z.stand(), 4);
}

// A check still running when the watcher is stopped schedules nothing more.
TEST(Ordnerwache, NoFurtherCheckAfterAStop) {
  std::mutex m;
  std::condition_variable cv;
  int aufrufe = 0;
  bool frei = false;
  ordnerwache::Ordnerwache wache(
      [&] {
        std::unique_lock<std::mutex> l(m);
        ++aufrufe;
        cv.notify_all();
        cv.wait(l, [&] { return frei; });
        return false;  // found nothing: would be repeated
      },
      0.1);
  wache.gemeldet("/irgendwo/a.pdf");
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return aufrufe == 1; }));
  }
  wache.stoppen();
  {
    std::lock_guard<std::mutex> l(m);
    frei = true;
  }
  cv.notify_all();
  std::this_thread::sleep_for(1s);
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(aufrufe, 1);
}

TEST(Ordnerwache, AFailingCheckEndsTheBurst) {
  Zaehler z;
  z.werfen = true;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1);
  wache.gemeldet("/irgendwo/a.pdf");
  ASSERT_TRUE(z.warten_auf(1));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(z.stand(), 1);
}

TEST(Ordnerwache, ABurstIsCheckedNoLaterThanTheLongestWait) {
  Zaehler z;
  // notices keep coming faster than the delay; the longest wait cuts in
  ordnerwache::Ordnerwache wache(z.ausloeser(), 5.0, {}, {.posten = 2.0, .hoechstens = 0.5});
  std::atomic<bool> weiter{true};
  std::thread melder([&] {
    while (weiter) {
      wache.gemeldet("/irgendwo/a.pdf");
      std::this_thread::sleep_for(50ms);
    }
  });
  bool geprueft = z.warten_auf(1, 30s);
  weiter = false;
  melder.join();
  EXPECT_TRUE(geprueft);
}

TEST(Ordnerwache, ReconcilingRestartsOnlyOnAChangedList) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  Zaehler z;
  int gebaut = 0;
  ordnerwache::Ordnerwache wache(z.ausloeser(), 0.1, [&] {
    ++gebaut;
    return ordnerwache::systemmeldungen_bauen();
  });
  wache.abgleichen({(tmp / "b").string(), (tmp / "a").string()});
  wache.abgleichen({(tmp / "a").string(), (tmp / "b").string()});
  EXPECT_EQ(gebaut, 1);
  EXPECT_EQ(wache.beobachtet(), (std::vector<std::string>{(tmp / "a").string(), (tmp / "b").string()}));
  wache.abgleichen({(tmp / "a").string()});
  EXPECT_EQ(gebaut, 2);
  EXPECT_EQ(wache.beobachtet(), std::vector<std::string>{(tmp / "a").string()});
  wache.abgleichen({});
  EXPECT_FALSE(wache.aktiv());
  EXPECT_TRUE(wache.beobachtet().empty());
}
