#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

using quillo::fd_sha256_hex;
using quillo::sha256_hex;

// The published test vectors, and lengths around the 64-byte block and the 64 KiB read size.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string bytes;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.bytes.size() << " bytes";
}

int memory_file(const std::string& bytes) {
  const int fd = ::memfd_create("sha256-test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

// Read in pieces from the descriptor, the digest is the one of the whole; past the limit, none.
TEST(Sha256, FromDescriptorInPiecesAndBounded) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{200000}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const int fd = memory_file(bytes);
    EXPECT_EQ(fd_sha256_hex(fd, size), sha256_hex(bytes)) << size;
    if (size > 0) {
      ::lseek(fd, 0, SEEK_SET);
      EXPECT_EQ(fd_sha256_hex(fd, size - 1), std::nullopt) << size;
    }
    ::close(fd);
  }
  EXPECT_EQ(fd_sha256_hex(-1, 10), std::nullopt);
}

}  // namespace
