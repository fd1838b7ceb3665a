#pragma once
// Runs each request on its own thread, with a bound on how many run at once.
// Every thread gets a stop token: stopping the pool cancels remote fetches in
// progress, while work that must finish (store saves, journal writes) runs to
// its end before the join returns.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmorin::mcp {

inline constexpr std::size_t max_requests_in_flight = 64;

class RequestPool {
 public:
  explicit RequestPool(std::size_t limit = max_requests_in_flight) : limit_(limit) {}
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;
  // Stops and joins whatever still runs.
  ~RequestPool();

  // Waits until fewer than `limit` requests run, then starts `work` on a new
  // thread. If no thread can be started, runs `work` on the caller's thread
  // so the request is still answered. `work` must not throw.
  void run(std::function<void(std::stop_token)> work);

  // Asks every running request to stop and waits for all of them.
  void stop_and_join();

  [[nodiscard]] std::size_t running() const;

 private:
  // `thread` is declared last so that it is destroyed (joined) first, while
  // `done`, which the thread writes last, is still alive.
  struct Slot {
    bool done = false;
    std::jthread thread;
  };
  void reap_locked(std::list<Slot>& finished);

  std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable slot_freed_;
  std::list<Slot> slots_;
  std::size_t running_ = 0;
};

}  // namespace velmorin::mcp
