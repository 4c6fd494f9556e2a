#pragma once

// Two names swapped atomically (renameat2 RENAME_EXCHANGE), again and again, on a thread of
// their own: a real file or folder and a link (or a pipe) beside it, for the race tests of the
// note tool and of the notes reader.

#include <atomic>
#include <filesystem>
#include <thread>

namespace testing_support {

class NameSwapper {
 public:
  // Swaps `a` and `b` once; works() is false when the file system cannot exchange two names
  // atomically.
  NameSwapper(std::filesystem::path a, std::filesystem::path b);
  // Stops swapping and waits for the thread.
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  bool works() const { return m_works; }
  // Starts swapping on the thread.
  void start();
  // Returns once the thread has swapped again: on a busy machine it may not have run yet, so a
  // caller that waits here really meets the swaps.
  void await_swap() const;
  // Stops the thread; the names are left as the last swap put them.
  void stop();
  // One more swap, from the caller's thread (to put the names back).
  void swap_once() const;

 private:
  std::filesystem::path m_a;
  std::filesystem::path m_b;
  bool m_works = false;
  std::atomic<bool> m_stop{false};
  std::atomic<unsigned> m_swaps{0};
  std::thread m_thread;
};

}  // namespace testing_support
