#pragma once
// SecretBuffer owns secret bytes: secrets, key material, encodings of secrets
// and the API key copy. It is move-only, wipes its whole capacity with
// OPENSSL_cleanse when released or when it grows, and asks the kernel (best
// effort) to keep its pages out of swap and out of core dumps. It has no
// implicit conversion to text, so a secret cannot slip into a std::string.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmorin {

class SecretBuffer {
 public:
  SecretBuffer() noexcept = default;
  // A buffer of `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  // A buffer holding a copy of `bytes`.
  static SecretBuffer copy_of(std::span<const std::uint8_t> bytes);
  static SecretBuffer copy_of(std::string_view text);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  // The bytes viewed as characters, for writing an encoded secret to a
  // terminal or a D-Bus message. The view dies with the buffer.
  [[nodiscard]] std::string_view view() const noexcept;

  // Bounds-checked access; an index past the end terminates the process.
  [[nodiscard]] std::uint8_t& at(std::size_t index);
  [[nodiscard]] std::uint8_t at(std::size_t index) const;

  // Changes the size; new bytes are zero. Growing moves the bytes into a new
  // allocation and wipes the old one.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(std::uint8_t byte);
  // Wipes the contents and sets the size to 0, keeping the allocation.
  void clear() noexcept;

  // Constant-time comparison of contents (lengths are not secret).
  [[nodiscard]] bool equals(std::span<const std::uint8_t> other) const noexcept;

 private:
  void reserve(std::size_t capacity);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites memory with zeros in a way the compiler cannot remove.
void wipe(void* data, std::size_t size) noexcept;

}  // namespace velmorin
