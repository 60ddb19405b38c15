// The run lock: taken without waiting, returned by any thread.
#include "fendrel/run/laufsperre.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace fendrel::laufsperre {
namespace {

TEST(Laufsperre, TakenOnOneThreadReturnedByAnother) {
  // A request takes the lock and the run it starts gives it back.
  ASSERT_TRUE(process_lock().try_lock());
  EXPECT_FALSE(process_lock().try_lock());
  EXPECT_TRUE(lauf_aktiv());
  std::thread([] { process_lock().unlock(); }).join();
  EXPECT_FALSE(lauf_aktiv());
  // A waiting taker wakes up when another thread returns it.
  ASSERT_TRUE(process_lock().try_lock());
  std::thread warten([] {
    process_lock().lock();
    process_lock().unlock();
  });
  std::thread([] { process_lock().unlock(); }).join();
  warten.join();
  EXPECT_FALSE(lauf_aktiv());
}

}  // namespace
}  // namespace fendrel::laufsperre
