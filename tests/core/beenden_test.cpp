// The stop request, the programme-end slot and the watchdog that ends a
// hanging process together with its child processes.
#include "fendrel/core/beenden.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fendrel/core/prozess.hpp"

namespace fendrel::beenden {
namespace {

class BeendenTest : public ::testing::Test {
 protected:
  void SetUp() override { anfordern(false); }
  void TearDown() override {
    anfordern(false);
    programmende_setzen({});
  }
};

TEST_F(BeendenTest, StartingTwiceSetsTheRequestOnceAndArmsOneWatchdog) {
  std::atomic<int> ausgeloest{0};
  std::promise<void> fertig;
  Ablauf ablauf(0.05, [&] {
    if (++ausgeloest == 1) fertig.set_value();
  });
  EXPECT_NO_THROW(pruefe());
  std::thread a([&] { ablauf.starten(); });
  std::thread b([&] { ablauf.starten(); });
  a.join();
  b.join();
  ablauf.starten();
  EXPECT_TRUE(ablauf.gestartet());
  EXPECT_TRUE(angefordert());
  // In every thread the work between documents now stops.
  std::thread([] {
    try {
      pruefe();
      ADD_FAILURE() << "no stop";
    } catch (const Angehalten& e) {
      EXPECT_STREQ(e.what(), "Anwendung wird beendet");
    }
  }).join();
  fertig.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ausgeloest.load(), 1);
}

TEST_F(BeendenTest, ProgrammeEndRunsTheRegisteredQuitOnly) {
  EXPECT_FALSE(programm_beenden());
  int gerufen = 0;
  programmende_setzen([&] { ++gerufen; });
  EXPECT_TRUE(programm_beenden());
  EXPECT_EQ(gerufen, 1);
  programmende_setzen({});
  EXPECT_FALSE(programm_beenden());
  EXPECT_EQ(gerufen, 1);
  EXPECT_FALSE(angefordert());
}

bool lebt(pid_t p) {
  // A killed child of ours stays a zombie until reaped: alive means running.
  std::error_code ec;
  auto stat = std::filesystem::path("/proc/" + std::to_string(p) + "/stat");
  if (!std::filesystem::exists(stat, ec)) return false;
  std::FILE* f = std::fopen(stat.c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  auto n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string s(buf, n);
  auto zu = s.rfind(')');
  return zu != std::string::npos && zu + 2 < s.size() && s[zu + 2] != 'Z';
}

TEST_F(BeendenTest, WatchdogKillsChildrenAndGrandchildren) {
  // A child that starts a grandchild of its own and waits, as a model
  // service or a reader that hangs would.
  auto kind = prozess::starten({"sh", "-c", "sleep 300 & wait"});
  std::vector<pid_t> nachher;
  for (int i = 0; i < 100; ++i) {
    nachher = nachkommen(::getpid());
    if (nachher.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(nachher.size(), 2u);
  EXPECT_NE(std::find(nachher.begin(), nachher.end(), kind.pid()), nachher.end());
  // A successor started detached in a session of its own survives.
  auto nachfolger = prozess::starten({"setsid", "sleep", "300"});
  for (int i = 0; i < 100; ++i) {
    auto sid = ::getsid(nachfolger.pid());
    if (sid == nachfolger.pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::getsid(nachfolger.pid()), nachfolger.pid());
  std::promise<void> fertig;
  Ablauf ablauf(0.1, [&] { fertig.set_value(); });
  ablauf.starten();
  fertig.get_future().wait();
  // A kill takes effect a moment later.
  for (pid_t p : nachher) {
    for (int i = 0; i < 250 && lebt(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lebt(p)) << p;
  }
  EXPECT_EQ(kind.warten(std::chrono::seconds(10)), -SIGKILL);
  EXPECT_TRUE(lebt(nachfolger.pid()));
  nachfolger.toeten();
}

}  // namespace
}  // namespace fendrel::beenden
