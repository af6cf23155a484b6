#include "common/sha256.hpp"

#include "common/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

// Nettle's SHA-256 is plain code with no global set-up: linking it costs nothing at start-up,
// and the first digest costs only the hashing.
#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quillo {
namespace {

std::string hex(const std::array<std::uint8_t, SHA256_DIGEST_SIZE>& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0f]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex(digest);
}

std::optional<std::string> fd_sha256_hex(int fd, std::size_t limit) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  // On the heap for the call: a thread-local buffer would be zeroed at the start of the
  // program and of every thread, whether or not it ever hashes a file.
  constexpr std::size_t buffer_size = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::size_t total = 0;
  for (;;) {
    const auto got = read_fully(fd, buffer.get(), buffer_size);
    if (!got) return std::nullopt;
    total += *got;
    if (total > limit) return std::nullopt;
    sha256_update(&ctx, *got, reinterpret_cast<const std::uint8_t*>(buffer.get()));
    if (*got < buffer_size) break;
  }
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex(digest);
}

std::string files_sha256_hex(const std::vector<std::filesystem::path>& paths) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  constexpr std::size_t buffer_size = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  for (const std::filesystem::path& path : paths) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // The state before this file, taken back when it fails part way.
    const sha256_ctx before = ctx;
    for (;;) {
      const auto got = read_fully(fd, buffer.get(), buffer_size);
      if (!got) {
        ctx = before;
        break;
      }
      sha256_update(&ctx, *got, reinterpret_cast<const std::uint8_t*>(buffer.get()));
      if (*got < buffer_size) break;
    }
    ::close(fd);
  }
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex(digest);
}

}  // namespace quillo
