/*
 * Holds secret bytes in page-aligned, page-rounded heap blocks that are locked in memory and kept
 * out of core dumps where the OS allows, and wipes each block in full before freeing it. All
 * growth goes through reserve, which allocates a fresh zeroed block, copies the live bytes into it
 * and then releases the old one. release wipes the whole capacity and resets data, size and
 * capacity together, so moved-from and released buffers are empty. The code keeps every byte
 * between size and capacity at zero: resize and clear wipe what falls out of range. Comparison
 * runs in constant time.
 */
#include "velmorin/sealed_core/secret_buffer.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velmorin {

namespace {

// Allocations are whole pages so that mlock and MADV_DONTDUMP cover exactly
// this buffer and nothing else.
std::size_t page_size() noexcept {
  // Computed once on the first call. If sysconf reports no page size, 4096 is used instead.
  static const std::size_t size = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return size;
}

std::size_t round_to_pages(std::size_t n) noexcept {
  std::size_t p = page_size();
  // Rounds up to a whole number of pages. With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and
  // 4097 gives 8192.
  return (n + p - 1) / p * p;
}

}  // namespace

void wipe(void* data, std::size_t size) noexcept {
  // Null or zero size is a no-op, so wiping an empty span or a never-allocated buffer is harmless.
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::size_t size) { resize(size); }

SecretBuffer SecretBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBuffer b;
  b.append(bytes);
  return b;
}

SecretBuffer SecretBuffer::copy_of(std::string_view text) {
  SecretBuffer b;
  b.append(text);
  return b;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Without the self-move check, release would wipe and free the very block that is about to be
// taken back.
SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

std::string_view SecretBuffer::view() const noexcept {
  return {reinterpret_cast<const char*>(data_), size_};
}

std::uint8_t& SecretBuffer::at(std::size_t index) {
  // An out-of-range index aborts the process rather than throwing.
  if (index >= size_) std::abort();
  return data_[index];
}

std::uint8_t SecretBuffer::at(std::size_t index) const {
  if (index >= size_) std::abort();
  return data_[index];
}

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::size_t bytes = round_to_pages(capacity);
  void* fresh = std::aligned_alloc(page_size(), bytes);
  if (fresh == nullptr) throw std::bad_alloc();
  // Best effort: a failure to lock or to exclude from dumps is not fatal
  // (the process is already non-dumpable with a core limit of 0).
  (void)::mlock(fresh, bytes);
  (void)::madvise(fresh, bytes, MADV_DONTDUMP);
  std::memset(fresh, 0, bytes);
  // Only the live bytes are copied; the rest of the fresh block is already zero from the memset.
  if (size_ != 0) std::memcpy(fresh, data_, size_);
  {
    // release also zeroes size_, so the size is kept across the call. The old block is wiped over
    // its full capacity before it is freed.
    std::size_t keep = size_;
    release();
    size_ = keep;
  }
  data_ = static_cast<std::uint8_t*>(fresh);
  capacity_ = bytes;
}

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    (void)::munlock(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void SecretBuffer::resize(std::size_t size) {
  if (size > capacity_) reserve(size);
  // Shrinking wipes the dropped tail, so a later grow exposes zeros rather than old secret bytes.
  if (size < size_) wipe(data_ + size, size_ - size);
  size_ = size;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::size_t old = size_;
  // reserve rounds up to whole pages, so appending one byte at a time reallocates only when a page
  // boundary is crossed.
  if (old + bytes.size() > capacity_) reserve(old + bytes.size());
  std::memcpy(data_ + old, bytes.data(), bytes.size());
  size_ = old + bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::push_back(std::uint8_t byte) { append(std::span(&byte, 1)); }

void SecretBuffer::clear() noexcept {
  wipe(data_, size_);
  size_ = 0;
}

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const noexcept {
  if (other.size() != size_) return false;
  // An empty buffer may have a null data_, so the memcmp call is skipped.
  if (size_ == 0) return true;
  return CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace velmorin
