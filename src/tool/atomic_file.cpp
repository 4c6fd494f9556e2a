#include "tool/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tool {

namespace {

[[noreturn]] void throw_system_error(int error_number, const char* what) {
  throw std::system_error(error_number, std::generic_category(), what);
}

}  // namespace

AtomicFile::AtomicFile(int folder_fd, std::string name)
    : m_folder_fd(folder_fd), m_name(std::move(name)) {
  static std::atomic<std::uint64_t> counter{0};
  int error_number = 0;
  for (int attempt = 0; attempt < 100 && !m_fd; ++attempt) {
    // Unique per process and file; O_EXCL steps over any left behind by a crash.
    m_temporary_name = ".partial-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + ".tmp";
    m_fd.reset(::openat(m_folder_fd, m_temporary_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    error_number = errno;
    if (!m_fd && error_number != EEXIST) {
      break;
    }
  }
  if (!m_fd) {
    throw_system_error(error_number, "cannot create the temporary file");
  }
}

AtomicFile::~AtomicFile() {
  if (!m_committed) {
    m_fd.reset();
    ::unlinkat(m_folder_fd, m_temporary_name.c_str(), 0);
  }
}

void AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(m_fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      throw_system_error(written < 0 ? errno : EIO, "cannot write the temporary file");
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void AtomicFile::commit() {
  // Flushed before the rename, so the name never points at a file whose bytes are not on disk
  // yet. EINVAL: a file system that cannot sync, where there is nothing to wait for.
  if (::fsync(m_fd.get()) != 0 && errno != EINVAL) {
    throw_system_error(errno, "cannot flush the temporary file");
  }
  if (m_fd.reset() != 0) {
    throw_system_error(errno, "cannot close the temporary file");
  }
  if (::renameat(m_folder_fd, m_temporary_name.c_str(), m_folder_fd, m_name.c_str()) != 0) {
    throw_system_error(errno, "cannot rename the temporary file");
  }
  m_committed = true;
  // Makes the rename itself durable; a failure here loses nothing already written.
  ::fsync(m_folder_fd);
}

}  // namespace tool
