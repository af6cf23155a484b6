#include "sealed_file.hpp"

#include "common/file_io.hpp"
#include "state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo {

namespace {

std::expected<UniqueFd, std::string> memory_file() {
  UniqueFd created(::memfd_create("quillo-issue", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!created) return std::unexpected(os_error(errno));
  // Kept above the standard streams and 3, where the child's descriptor 3 is made from it.
  UniqueFd fd(::fcntl(created.get(), F_DUPFD_CLOEXEC, 10));
  if (!fd) return std::unexpected(os_error(errno));
  return fd;
}

std::expected<UniqueFd, std::string> sealed(UniqueFd fd) {
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  return fd;
}

}  // namespace

std::expected<UniqueFd, std::string> sealed_copy(std::string_view bytes) {
  auto fd = memory_file();
  if (!fd) return fd;
  if (auto written = write_all(fd->get(), bytes); !written) return std::unexpected(os_error(written.error()));
  return sealed(std::move(*fd));
}

std::expected<UniqueFd, std::string> sealed_file_copy(const std::string& path, std::size_t limit,
                                                      std::string_view too_large) {
  auto opened = open_stored(path, limit, too_large);
  if (!opened) return std::unexpected(opened.error());
  auto fd = memory_file();
  if (!fd) return fd;
  // A file that grows meanwhile is still copied to its end, up to one byte past the limit to
  // notice that it went past it.
  std::size_t copied = 0;
  while (copied <= limit) {
    const ssize_t n = ::sendfile(fd->get(), opened->fd.get(), nullptr, std::min<std::size_t>(limit + 1 - copied, 1 << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) break;
    copied += static_cast<std::size_t>(n);
  }
  if (copied > limit) {
    if (!too_large.empty()) return std::unexpected(std::string(too_large));
    return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
  }
  return sealed(std::move(*fd));
}

}  // namespace quillo
