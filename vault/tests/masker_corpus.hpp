#pragma once
// Text that holds no secret, for the masker's false-positive run and its
// benchmark: the system's headers and documentation, in pieces, between
// blocks of synthetic logs full of unrelated hex, base64 and base32 digests
// and UUIDs. Deterministic for a seed and the files on the machine.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace velmorin::masker_corpus {

inline std::vector<std::string> text_files() {
  std::vector<std::string> files;
  for (const char* root : {"/usr/share/doc", "/usr/include"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().extension() == ".gz") continue;
      const auto size = it->file_size(ec);
      if (!ec && size > 0 && size < (4u << 20)) files.push_back(it->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string encode(const std::vector<std::uint8_t>& bytes, const char* alphabet, unsigned bits) {
  std::string out;
  std::uint32_t acc = 0;
  unsigned have = 0;
  for (auto b : bytes) {
    acc = (acc << 8) | b;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out += alphabet[(acc >> have) & ((1u << bits) - 1)];
    }
  }
  return out;
}

// One line of a log, each value drawn at random.
inline std::string log_line(std::mt19937_64& rng, std::uint64_t n) {
  const auto random = [&](std::size_t count) {
    std::vector<std::uint8_t> b(count);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  const std::string hex = encode(random(32), "0123456789abcdef", 4);
  const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                           hex.substr(16, 4) + "-" + hex.substr(20, 12);
  switch (n % 5) {
    case 0:
      return "2026-12-17T05:" + std::to_string(n % 60) + " INFO request id=" + uuid + " sha256=" + hex + "\n";
    case 1:
      return "etag: \"" + encode(random(24), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6) +
             "\" digest=" + encode(random(20), "0123456789ABCDEF", 4) + "\n";
    case 2:
      return "otp seed " + encode(random(20), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 5) + " session " +
             encode(random(16), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 6) + "\n";
    case 3: {
      std::string dump = "00000" + std::to_string(n % 10) + "0:";
      const auto b = random(16);
      for (std::size_t i = 0; i < 16; i += 2) dump += " " + encode({b[i], b[i + 1]}, "0123456789abcdef", 4);
      return dump + "  ................\n";
    }
    default:
      return "{\"level\":\"debug\",\"trace\":\"" + uuid + "\",\"blob\":\"" +
             encode(random(30), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 6) + "\"}\n";
  }
}

// About `bytes` of mixed text: pieces of up to 64 KiB of the system's files,
// each followed by some 16 KiB of logs.
inline std::string build(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const auto files = text_files();
  std::string out;
  out.reserve(bytes + (1 << 17));
  std::uint64_t line = 0;
  std::size_t next = 0;
  while (out.size() < bytes) {
    if (!files.empty()) {
      std::ifstream in(files[next++ % files.size()], std::ios::binary);
      std::string piece;
      piece.resize(64 * 1024);
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece.resize(static_cast<std::size_t>(in.gcount()));
      out += piece;
      if (!piece.empty() && piece.back() != '\n') out += '\n';
    }
    const std::size_t logs_end = out.size() + 16 * 1024;
    while (out.size() < logs_end) out += log_line(rng, line++);
  }
  out.resize(bytes);
  return out;
}

}  // namespace velmorin::masker_corpus
