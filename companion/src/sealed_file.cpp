#include "sealed_file.hpp"

#include "common/file_io.hpp"
#include "state.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace quillo {

std::expected<UniqueFd, std::string> sealed_copy(std::string_view bytes) {
  UniqueFd created(::memfd_create("quillo-issue", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!created) return std::unexpected(os_error(errno));
  // Kept above the standard streams and 3, where the child's descriptor 3 is made from it.
  UniqueFd fd(::fcntl(created.get(), F_DUPFD_CLOEXEC, 10));
  if (!fd) return std::unexpected(os_error(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return std::unexpected(os_error(written.error()));
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(os_error(errno));
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(os_error(errno));
  return fd;
}

}  // namespace quillo
