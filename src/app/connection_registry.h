#pragma once

// The connection cap's rule: which connection gives up its place to one waiting for a thread.
// Knows nothing of HTTP; the front's connections register here and report what they wait on.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>

namespace app {

using Clock = std::chrono::steady_clock;

// `body`: the head has been read and its body is still arriving, so the connection waits on its
// client like one that is still sending its head. `streaming`: busy with a reply sent while it
// is made (a streamed chat turn); such a connection is shut down when the server stops, which
// ends its turn as if the client left.
enum class Phase { idle, head, body, busy, streaming, lingering };

// Every connection being served, so that a connection waiting for its turn can take the place
// of one that is only waiting on its client. Safe from any thread.
class ConnectionRegistry {
 public:
  struct Entry {
    int fd;
    Phase phase = Phase::idle;
    Clock::time_point since = Clock::now();
    bool shed = false;
  };

  std::list<Entry>::iterator add(int fd);
  void remove(std::list<Entry>::iterator entry);
  void set_phase(std::list<Entry>::iterator entry, Phase phase);
  // `count` connections wait for a place that no thread is on its way to take. For each, one
  // connection that waits on its client (idle between requests, still sending a head or a body,
  // or lingering after a refusal) is shut down, the one that has waited longest first: its
  // thread then ends at once and takes a waiting connection. When too few wait on their client
  // (the others are busy, or their threads have not registered them yet), the next ones to
  // wait on their client are shut down as they do.
  void set_unplaced(std::size_t count);
  // Shuts down every connection that is not serving a request, and those streaming a reply
  // (when the server stops).
  void shed_waiting();

 private:
  static bool waits_on_client(Phase phase);
  // The owner closes its descriptor only after removing its entry, under the same mutex.
  void shed(Entry& entry);
  // Connections already shut down free their places soon: only the rest needs new room.
  void make_room();

  std::mutex m_mutex;
  std::list<Entry> m_entries;
  // Connections waiting for a place no thread is coming for, and those shut down whose threads
  // have not yet ended.
  std::size_t m_unplaced = 0;
  std::size_t m_shed_live = 0;
};

}  // namespace app
