// Storing a drawn frame, and the renderer's errors: what QuilloBar needs of the renderer without
// drawing anything itself (the drawing is quillo-render's, see render_sandbox.hpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_io.hpp"
#include "kit/display_renderer.hpp"

namespace quillo {

std::string RenderError::errorDescription() const {
  if (display_) return std::string(display_->errorDescription());
  return system_.message();
}

namespace {

// Whether the file at `to` is a regular file holding exactly `bytes`.
bool holds_bytes(const std::filesystem::path& to, const std::string& bytes) {
  int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool same = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
    std::string existing(bytes.size() + 1, '\0');  // one byte more: a file that grew meanwhile differs
    auto got = read_fully(fd, reinterpret_cast<unsigned char*>(existing.data()), existing.size());
    same = got && *got == bytes.size() && std::memcmp(existing.data(), bytes.data(), bytes.size()) == 0;
  }
  ::close(fd);
  return same;
}

}  // namespace

// Writes the frame unless the file there already holds the same bytes (a frame drawn again from
// an unchanged issue), and makes it private either way.
std::expected<void, RenderError> DisplayRenderer::writeFrame(const std::filesystem::path& to, const std::string& png) {
  if (!holds_bytes(to, png)) {
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(DisplayError::render);
    bool written = write_all(fd, png).has_value();
    if (::close(fd) != 0) written = false;
    if (!written) return std::unexpected(DisplayError::save);
  }

  if (::chmod(to.c_str(), 0600) != 0) return std::unexpected(RenderError(std::error_code(errno, std::system_category())));
  return {};
}

}  // namespace quillo
