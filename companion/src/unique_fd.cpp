/*
 * Move assignment closes the descriptor it holds before taking the other's. close() releases
 * first, so the object is empty even when closing fails.
 */
#include "unique_fd.hpp"

#include "state.hpp"

#include <unistd.h>

#include <cerrno>

namespace quillo {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(release());
}

std::expected<void, std::string> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace quillo
