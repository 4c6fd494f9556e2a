#pragma once

// A request, made from any thread, that a running turn end early: the page's Stop, or the page
// going away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tool_execution {

class StopSignal {
 public:
  // Asks the turn to stop and wakes every waiter. Safe from any thread; later calls do nothing.
  void request_stop() {
    {
      const std::lock_guard lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
  }

  // Whether a stop has been asked for. Safe from any thread.
  bool stop_requested() const {
    const std::lock_guard lock(m_mutex);
    return m_stop;
  }

  // Waits until a stop is asked for or `deadline` passes; returns whether a stop was asked for.
  // Safe from any thread.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_until(lock, deadline, [this] { return m_stop; });
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  bool m_stop = false;
};

}  // namespace tool_execution
