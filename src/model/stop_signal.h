#pragma once

// A request, made from any thread, that a running turn end early: the page's Stop, or the page
// going away.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

namespace tool_execution {

class StopSignal {
 public:
  // Asks the turn to stop, wakes every waiter and runs the callbacks. Safe from any thread;
  // later calls do nothing.
  void request_stop() {
    {
      const std::lock_guard lock(m_mutex);
      if (m_stop) {
        return;
      }
      m_stop = true;
      for (const auto& [id, callback] : m_callbacks) {
        callback();
      }
    }
    m_cv.notify_all();
  }

  // Has `callback` run once when a stop is asked for (at once, here, if it already was) until
  // remove_callback(id) with the id returned. The callback runs under the signal's lock: it
  // must be quick and must not call back into the signal. Safe from any thread.
  std::size_t add_callback(std::function<void()> callback) const {
    const std::lock_guard lock(m_mutex);
    if (m_stop) {
      callback();
    }
    const std::size_t id = ++m_last_callback;
    m_callbacks.emplace(id, std::move(callback));
    return id;
  }

  // Drops a callback; once this returns it is not running and never runs again. Safe from any
  // thread.
  void remove_callback(std::size_t id) const {
    const std::lock_guard lock(m_mutex);
    m_callbacks.erase(id);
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
  mutable std::map<std::size_t, std::function<void()>> m_callbacks;
  mutable std::size_t m_last_callback = 0;
};

}  // namespace tool_execution
