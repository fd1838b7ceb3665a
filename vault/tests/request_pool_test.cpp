/*
 * Tests that the request pool caps how many requests run at once and that stop_and_join signals
 * each running request and waits for it. Each request runs Gate work, which blocks until the gate
 * is released or its stop token fires, and counts how it ended. The first test fills two slots and
 * uses a dispatcher thread to show that a third run blocks until release. The second test stops
 * five requests that are still blocked.
 */
#include "mcp/request_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velmorin::mcp {
namespace {

// Work that blocks until released or stopped, and counts how it ended.
struct Gate {
  std::mutex mutex;
  std::condition_variable_any cv;
  bool open = false;
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  std::atomic<int> finished{0};

  std::function<void(std::stop_token)> work() {
    return [this](std::stop_token stop) {
      ++started;
      std::unique_lock lock(mutex);
      // This wait returns the predicate's value, so it is false only when stop was requested while
      // the gate was still closed. That separates requests ended by stop from those ended by
      // release.
      bool released = cv.wait(lock, stop, [this] { return open; });
      if (!released) ++stopped;
      ++finished;
    };
  }
  void release() {
    {
      // Setting the flag under the mutex means a waiter cannot check the predicate and then miss
      // the notify that follows.
      std::lock_guard lock(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(RequestPool, BoundsRequestsInFlight) {
  Gate gate;
  RequestPool pool(2);
  pool.run(gate.work());
  pool.run(gate.work());
  std::atomic<bool> third_started{false};
  std::thread dispatcher([&] {
    pool.run(gate.work());
    third_started = true;
  });
  // The third run cannot return while two requests hold both slots.
  while (gate.started < 2) std::this_thread::yield();
  EXPECT_FALSE(third_started);
  EXPECT_EQ(pool.running(), 2u);
  gate.release();
  dispatcher.join();
  EXPECT_TRUE(third_started);
  pool.stop_and_join();
  EXPECT_EQ(gate.finished, 3);
  EXPECT_EQ(gate.stopped, 0);
}

TEST(RequestPool, StopReachesEveryRunningRequestAndJoinsIt) {
  Gate gate;
  // The default bound must admit all five requests, because nothing releases the gate and a
  // blocked run would hang the loop.
  RequestPool pool;
  for (int i = 0; i < 5; ++i) pool.run(gate.work());
  pool.stop_and_join();
  EXPECT_EQ(gate.finished, 5);
  EXPECT_EQ(gate.stopped, 5);
  EXPECT_EQ(pool.running(), 0u);
}

}  // namespace
}  // namespace velmorin::mcp
