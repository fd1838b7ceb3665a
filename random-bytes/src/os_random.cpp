/*
 * Fills a buffer from getrandom, looping over short reads and retrying on EINTR; any other error,
 * or a call that returns zero bytes, gives entropy_unavailable.
 */
#include "velmorin/random_bytes/os_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace velmorin {

Status os_random(std::span<std::uint8_t> out) noexcept {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Code::entropy_unavailable);
    }
    if (got == 0) return std::unexpected(Code::entropy_unavailable);
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace velmorin
