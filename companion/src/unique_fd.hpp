#pragma once
// An owned file descriptor: closed when dropped, moved but never copied.

#include <expected>
#include <string>
#include <utility>

namespace quillo {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, ignoring the outcome.
  void reset();
  // Closes now; a failed close gives its os_error text.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

}  // namespace quillo
