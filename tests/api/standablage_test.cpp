// The values kept per data state: one read at a time shared by every
// request waiting on it, across states that change while it runs, and never
// a value older than the request that asks.
#include "fendrel/api/standablage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::api {
namespace {

using Ablage = Standablage<std::string>;

// A database stand-in: its state is a text that moves with each "commit";
// a read files the state it saw and can be held until released.
struct Bestand {
  std::atomic<int> stand{1};
  std::atomic<int> lesungen{0};
  std::promise<void> freigabe;
  std::shared_future<void> frei = freigabe.get_future().share();
  bool anhalten = false;

  std::string jetzt() const { return "s" + std::to_string(stand.load()); }
  // One request: takes the time and the state, then asks.
  std::string holen(Ablage& a, const std::string& art = "liste") { return holen(a, art, Ablage::Uhr::now(), jetzt()); }
  std::string holen(Ablage& a, const std::string& art, Ablage::Uhr::time_point seit, const std::string& s) {
    return *a.holen(
        art, s, seit, [&] { return jetzt(); },
        [&](std::string& w) {
          const int n = ++lesungen;
          const auto gesehen = jetzt();
          if (anhalten) frei.wait();
          w = art + ":" + gesehen + "#" + std::to_string(n);
        },
        [](const std::string& w) { return w.size(); });
  }
};

TEST(Standablage, RequestsWaitingOnAReadShareOneNextReadAcrossStates) {
  Ablage ablage(8, 1 << 20);
  Bestand b;
  b.anhalten = true;
  auto erste = std::async(std::launch::async, [&] { return b.holen(ablage); });
  while (b.lesungen.load() == 0) std::this_thread::yield();
  // Three more at the state being read, then five commits, each followed by a request.
  std::vector<std::future<std::string>> gleich, spaeter;
  auto anfrage = [&] {
    return std::async(std::launch::async, [&, seit = Ablage::Uhr::now(), s = b.jetzt()] {
      return b.holen(ablage, "liste", seit, s);
    });
  };
  for (int i = 0; i < 3; ++i) gleich.push_back(anfrage());
  for (int i = 0; i < 5; ++i) {
    ++b.stand;
    spaeter.push_back(anfrage());
  }
  while (ablage.wartende() < 8) std::this_thread::yield();
  EXPECT_EQ(b.lesungen.load(), 1);  // nobody reads beside the read under way
  b.freigabe.set_value();
  EXPECT_EQ(erste.get(), "liste:s1#1");
  for (auto& f : gleich) EXPECT_EQ(f.get(), "liste:s1#1");
  // the five later states share one read, done at the newest of them
  for (auto& f : spaeter) EXPECT_EQ(f.get(), "liste:s6#2");
  EXPECT_EQ(b.lesungen.load(), 2);
  EXPECT_EQ(ablage.anzahl(), 1u);  // the older value went with the newer one
  // kept while the state stays; read again after the next commit
  EXPECT_EQ(b.holen(ablage), "liste:s6#2");
  ++b.stand;
  EXPECT_EQ(b.holen(ablage), "liste:s7#3");
}

TEST(Standablage, AValueIsNeverOlderThanTheRequestAndAFailedReadKeepsNothing) {
  Ablage ablage(2, 1 << 20);
  Bestand b;
  // A request that took its state before a newer read began takes that newer value.
  const auto frueh = Ablage::Uhr::now();
  EXPECT_EQ(b.holen(ablage), "liste:s1#1");
  ++b.stand;
  EXPECT_EQ(b.holen(ablage), "liste:s2#2");
  auto nachzuegler = ablage.holen(
      "liste", "s1", frueh, [&] { return b.jetzt(); }, [](std::string&) { FAIL() << "read again"; },
      [](const std::string&) { return 1; });
  EXPECT_EQ(*nachzuegler, "liste:s2#2");
  // A request of the old state that began after the newer read cannot take
  // the old value: it is gone, and nothing older than the request is served.
  EXPECT_EQ(ablage.anzahl(), 1u);

  // Kinds are kept apart and bounded; the least recently used goes first.
  EXPECT_EQ(b.holen(ablage, "andere"), "andere:s2#3");
  EXPECT_EQ(b.holen(ablage, "dritte"), "dritte:s2#4");
  EXPECT_EQ(ablage.anzahl(), 2u);
  EXPECT_EQ(b.holen(ablage, "dritte"), "dritte:s2#4");
  EXPECT_EQ(b.holen(ablage), "liste:s2#5");

  // A failed read reaches its request and keeps nothing: the next reads again.
  EXPECT_THROW(ablage.holen(
                   "kaputt", "s2", Ablage::Uhr::now(), [&] { return b.jetzt(); },
                   [](std::string&) { throw std::runtime_error("database is locked"); },
                   [](const std::string&) { return 1; }),
               std::runtime_error);
  EXPECT_EQ(b.holen(ablage, "kaputt"), "kaputt:s2#6");
}

}  // namespace
}  // namespace fendrel::api
