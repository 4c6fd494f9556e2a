/*
 * Exchanges two names with renameat2 RENAME_EXCHANGE. The constructor tries one exchange to learn
 * whether the file system supports it. start() runs a thread that swaps until stop() sets m_stop
 * and joins. await_swap() watches the shared counter m_swaps.
 */
#include "support/name_swapper.h"

#include <fcntl.h>
#include <stdio.h>

namespace testing_support {

NameSwapper::NameSwapper(std::filesystem::path a, std::filesystem::path b)
    : m_a(std::move(a)), m_b(std::move(b)) {
  m_works = ::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE) == 0;
}

NameSwapper::~NameSwapper() {
  stop();
}

void NameSwapper::start() {
  m_thread = std::thread([this] {
    while (!m_stop.load()) {
      swap_once();
      // fetch_add returns the count before adding, so the thread yields after swaps 1, 5, 9 and so
      // on.
      if (m_swaps.fetch_add(1) % 4 == 0) {
        std::this_thread::yield();
      }
    }
  });
}

void NameSwapper::await_swap() const {
  for (const unsigned seen = m_swaps.load(); m_swaps.load() == seen;) {
    std::this_thread::yield();
  }
}

void NameSwapper::stop() {
  m_stop = true;
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

void NameSwapper::swap_once() const {
  ::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE);
}

}  // namespace testing_support
