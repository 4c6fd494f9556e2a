#pragma once

// Everything a run may vary. main() fills it with the program's fixed constants; tests fill it
// with an ephemeral port, a fake model server and temporary folders.

#include "context/context_scan.h"
#include "model/model_settings.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace app {

// How a streamed chat turn (POST /api/chat/stream) paces what it sends.
struct ChatStreamSettings {
  // A comment line goes out after this long with nothing else sent, so that a page that went
  // away is noticed even while the model is silent.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(2)};
  // html events go out at most this often (20 a second).
  std::chrono::milliseconds html_interval{50};
  // How long a turn started with "resume" goes on once its connection has gone without a stop,
  // waiting for a page to attach again; it is stopped after that.
  std::chrono::milliseconds resume_grace{std::chrono::seconds(15)};
};

struct RunConfig {
  // Loopback address the HTTP front listens on; never all interfaces.
  std::string host = "127.0.0.1";
  // TCP port; 0 picks an ephemeral one (tests).
  int port = 0;
  // The model server, the model every request asks for, the key sent to it and the limits of
  // the chat exchanges, of the look behind GET /api/model and of a context preview's token
  // count.
  model::ServerSettings model_server;
  // Folder holding index.html and the page's assets.
  std::filesystem::path static_dir;
  // Folder the data directories (context_files, my_knowledge_base) are resolved against.
  std::filesystem::path launch_dir;
  // Connections served at once, each on its own thread. Chat turns hold theirs for minutes and
  // a browser opens about six per server, so this only bounds floods. Past it, new connections
  // wait for a free one (idle and half-sent ones are closed to make room) and, once as many
  // again are waiting, are refused with 503.
  std::size_t max_connections = 128;
  // A request's line and headers must arrive within this time of its first byte.
  std::chrono::milliseconds request_head_timeout{std::chrono::seconds(10)};
  // A request's body must arrive within request_body_timeout of its head's end, plus
  // request_body_time_per_64kib for every 64 KiB it declares (a floor on its rate).
  std::chrono::milliseconds request_body_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds request_body_time_per_64kib{std::chrono::seconds(1)};
  // The longest a connection waits for its client's next bytes while it reads a request.
  std::chrono::milliseconds request_read_timeout{std::chrono::seconds(10)};
  // The only account whose processes are served: a connection from a process of any other
  // account on this computer is refused with 403 before anything of it is read.
  uid_t served_uid = ::geteuid();
  // Whether to open the default browser on the page one second after start.
  bool open_browser = false;
  // How much one context load reads: per file and per load.
  context::Limits context_limits;
  // The longest one GET /api/notes (a listing or a search) reads the knowledge base; past it
  // the reply holds the notes read so far and "incomplete": true.
  std::chrono::milliseconds notes_time_limit{std::chrono::seconds(10)};
  // The pacing of streamed chat turns.
  ChatStreamSettings chat_stream;
  // Where the program's own console lines go.
  std::ostream* console = nullptr;
};

}  // namespace app
