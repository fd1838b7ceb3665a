#include "mcp/request_pool.hpp"

#include <memory>
#include <system_error>

namespace velmorin::mcp {

RequestPool::~RequestPool() { stop_and_join(); }

void RequestPool::reap_locked(std::list<Slot>& finished) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), slots_, it);
    it = next;
  }
}

void RequestPool::run(std::function<void(std::stop_token)> work) {
  std::list<Slot> finished;
  Slot* slot = nullptr;
  {
    std::unique_lock lock(mutex_);
    slot_freed_.wait(lock, [this] { return running_ < limit_; });
    reap_locked(finished);
    slot = &slots_.emplace_back();
    ++running_;
  }
  // Finished threads have left their bodies; joining them here is immediate.
  finished.clear();
  // Shared so that the work is still at hand when no thread can be started.
  auto task = std::make_shared<std::function<void(std::stop_token)>>(std::move(work));
  try {
    // The slot's address is stable (list node) until it is reaped, and it is
    // reaped only after `done` is set, which is the thread's last access.
    std::lock_guard lock(mutex_);
    slot->thread = std::jthread([this, slot, task](std::stop_token stop) {
      (*task)(std::move(stop));
      {
        std::lock_guard done_lock(mutex_);
        slot->done = true;
        --running_;
      }
      slot_freed_.notify_all();
    });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mutex_);
      slot->done = true;
      --running_;
    }
    (*task)(std::stop_token{});
  }
}

void RequestPool::stop_and_join() {
  std::list<Slot> all;
  {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) slot.thread.request_stop();
    all.splice(all.end(), slots_);
  }
  // Destroying a jthread joins it.
  all.clear();
}

std::size_t RequestPool::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace velmorin::mcp
