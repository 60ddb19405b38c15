// The request load the daily jobs wait on: a request in flight is never
// quiet however long it takes, the silence counts from the last request's
// end, and a wait for quiet ends when the last request does or when asked
// to stop.
#include "fendrel/run/anfragelast.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace fendrel::anfragelast {
namespace {

using namespace std::chrono;

TEST(Anfragelast, QuietOnlyWithoutRequestsInFlightAndAfterTheSilence) {
  ASSERT_TRUE(ruhig(milliseconds(0)));
  {
    std::optional<Anfrage> eine{std::in_place}, zweite{std::in_place};
    EXPECT_FALSE(ruhig(milliseconds(0)));
    eine.reset();
    EXPECT_FALSE(ruhig(milliseconds(0)));  // the other one is still answered
  }
  EXPECT_TRUE(ruhig(milliseconds(0)));
  EXPECT_FALSE(ruhig(hours(1)));  // an hour has not passed since the last one ended

  // A wait ends as soon as the request in flight ends, not at its bound...
  std::promise<void> fertig;
  auto gehalten = std::async(std::launch::async, [&] {
    Anfrage a;
    fertig.get_future().wait();
  });
  while (ruhig(milliseconds(0))) std::this_thread::yield();
  auto wartet = std::async(std::launch::async, [] { return ruhe_abwarten(milliseconds(0), hours(1)); });
  fertig.set_value();
  gehalten.get();
  EXPECT_TRUE(wartet.get());
  // ...and when the caller stops it, with the request still in flight.
  Anfrage laeuft;
  EXPECT_FALSE(ruhe_abwarten(milliseconds(0), hours(1), [] { return true; }));
  EXPECT_FALSE(ruhe_abwarten(milliseconds(0), milliseconds(0)));
}

}  // namespace
}  // namespace fendrel::anfragelast
