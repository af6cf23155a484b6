#include "common/sha256.hpp"

#include "common/file_io.hpp"

// Nettle's SHA-256 is plain code with no global set-up: linking it costs nothing at start-up,
// and the first digest costs only the hashing.
#include <nettle/sha2.h>

#include <array>
#include <cstdint>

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
  static thread_local char buffer[1 << 16];
  std::size_t total = 0;
  for (;;) {
    const auto got = read_fully(fd, buffer, sizeof buffer);
    if (!got) return std::nullopt;
    total += *got;
    if (total > limit) return std::nullopt;
    sha256_update(&ctx, *got, reinterpret_cast<const std::uint8_t*>(buffer));
    if (*got < sizeof buffer) break;
  }
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&ctx, digest.size(), digest.data());
  return hex(digest);
}

}  // namespace quillo
