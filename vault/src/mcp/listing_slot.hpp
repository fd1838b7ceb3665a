#pragma once
// One listing at a time. A listing grows with the journal: while it is built
// the scan's records, the listing and its reply (about 475 bytes per record,
// structured content and text copy together) are all in memory, and the reply
// stays whole until the writer has put its last byte on the pipe. A client
// that sends many list_secrets calls and reads slowly, or not at all, would
// otherwise have each of them held whole, one per request thread. Every other
// reply is a few hundred bytes, and the request pool bounds how many wait.
//
// A listing takes the slot before it reads the journal and gives it back when
// its reply has been written or dropped; a listing that finds the slot taken
// is answered at once with vault_busy, as when another operation holds the
// journal, and the client retries.

#include <atomic>
#include <utility>

namespace velmorin::mcp {

class ListingSlot {
 public:
  // The slot while held; move-only, released on destruction. An empty hold
  // (default-constructed or moved from) releases nothing.
  class Hold {
   public:
    Hold() noexcept = default;
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        slot_ = std::exchange(other.slot_, nullptr);
      }
      return *this;
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }

    // Whether this hold has the slot.
    explicit operator bool() const noexcept { return slot_ != nullptr; }

   private:
    friend class ListingSlot;
    explicit Hold(ListingSlot* slot) noexcept : slot_(slot) {}
    void release() noexcept {
      if (slot_ != nullptr) slot_->taken_.store(false, std::memory_order_release);
      slot_ = nullptr;
    }
    ListingSlot* slot_ = nullptr;
  };

  ListingSlot() = default;
  ListingSlot(const ListingSlot&) = delete;
  ListingSlot& operator=(const ListingSlot&) = delete;

  // The slot, or an empty hold when another listing has it. Never waits.
  [[nodiscard]] Hold try_take() noexcept {
    if (taken_.exchange(true, std::memory_order_acquire)) return Hold();
    return Hold(this);
  }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace velmorin::mcp
