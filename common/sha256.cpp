#include "common/sha256.hpp"

#include "common/file_io.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quillo {
namespace {

std::string hex(const unsigned char* digest, unsigned int length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  return hex(digest.data(), length);
}

std::optional<std::string> fd_sha256_hex(int fd, std::size_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  static thread_local char buffer[1 << 16];
  std::size_t total = 0;
  while (ok) {
    const auto got = read_fully(fd, buffer, sizeof buffer);
    ok = got && EVP_DigestUpdate(ctx.get(), buffer, *got) == 1;
    if (ok) total += *got;
    if (total > limit) ok = false;
    if (!got || *got < sizeof buffer) break;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return std::nullopt;
  return hex(digest.data(), length);
}

std::string files_sha256_hex(const std::vector<std::filesystem::path>& paths) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Context ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The state before the file being read, taken back when it fails part way.
  Context before(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !before || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
  static thread_local char buffer[1 << 16];
  for (const std::filesystem::path& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    if (EVP_MD_CTX_copy_ex(before.get(), ctx.get()) != 1) throw std::runtime_error("SHA-256 is not available");
    bool ok = true;
    while (ok && (in.read(buffer, sizeof buffer) || in.gcount() > 0))
      ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(in.gcount())) == 1;
    if ((!ok || in.bad()) && EVP_MD_CTX_copy_ex(ctx.get(), before.get()) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) throw std::runtime_error("SHA-256 is not available");
  return hex(digest.data(), length);
}

}  // namespace quillo
