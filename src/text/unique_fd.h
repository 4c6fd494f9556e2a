#pragma once

// An owned file descriptor, closed when the owner goes.

#include <unistd.h>
#include <utility>

namespace text {

// Owns one open descriptor (or none: -1) and closes it on destruction. Movable, not copyable;
// one object is not safe from several threads at once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.m_fd, -1));
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return m_fd; }
  explicit operator bool() const noexcept { return m_fd >= 0; }

  // Closes the descriptor held now and holds `fd` instead. Returns close()'s result (0 when
  // there was nothing to close), so a caller that must know a write reached the file can check.
  int reset(int fd = -1) noexcept {
    const int closed = m_fd >= 0 ? ::close(m_fd) : 0;
    m_fd = fd;
    return closed;
  }

 private:
  int m_fd = -1;
};

}  // namespace text
