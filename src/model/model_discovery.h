#pragma once

// What the model server is and what it holds: the models it serves, the configured model's
// context window and the kind of server, learnt from the routes each kind answers. Looked at
// from a thread of its own with short time-outs and small reply limits, and cached, so that
// asking never waits long and never holds a chat turn.

#include "text/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Client;
}

namespace app {

struct DiscoveryLimits {
  // The longest report() waits for a fresh look; past it, the last one is reported.
  std::chrono::milliseconds answer_within{800};
  // A look this recent is reported as it is, without asking the server again.
  std::chrono::milliseconds fresh_for{std::chrono::seconds(4)};
  // Each request of a look: connecting, and waiting for the next byte.
  std::chrono::milliseconds connect_timeout{400};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
  // A reply larger than this (as received) counts as no answer.
  std::size_t max_reply_bytes = 256U * 1024U;
};

// Where to look and what for.
struct DiscoveryTarget {
  std::string base_url;  // the chat-completions base, e.g. "http://127.0.0.1:1234/v1"
  std::string model;     // the model the program asks for
  std::string api_key;   // the bearer token for paths below the base URL's (empty: none)
};

// One look at the server, as GET /api/model reports it: {"base_url", "model", "reachable",
// "served_models" (ids, or null when the server lists none), "model_served" (null unless the
// server listed its models), "context_window" (a positive number of tokens, or null),
// "server" ("llama.cpp", "LM Studio", "Ollama", "vLLM" or null)}, and when known: "model_file"
// (llama.cpp serving one model, which it does whatever name is asked for: /props' model_path)
// and "unavailable": true (a source answered 503, as llama.cpp does while it loads the model).
// A look that found the server unreachable or unavailable is taken again at the next report().
//
// The sources, each used only when it answers with what that kind of server sends:
// GET <base>/models (the ids; vLLM's max_model_len), llama.cpp's GET /props at the server's
// root (default_generation_settings.n_ctx, the window of one slot), LM Studio's
// GET /api/v0/models (loaded_context_length, present only while the model is loaded) and
// Ollama's GET /api/ps (context_length of a loaded model). The root routes are asked only when
// the base URL's path is "/v1" or empty, and the API key goes only to paths below the base URL's
// (so not to the root ones under "/v1"). A server that refuses the
// connection is unreachable; one that accepts it but does not answer in time is reachable, and
// keeps what the previous look learnt.
class ModelDiscovery {
 public:
  ModelDiscovery(DiscoveryTarget target, DiscoveryLimits limits);
  // Ends a look under way at once and waits for the thread.
  ~ModelDiscovery();
  ModelDiscovery(const ModelDiscovery&) = delete;
  ModelDiscovery& operator=(const ModelDiscovery&) = delete;

  // The latest look. When it is older than fresh_for, a new one is started and awaited for at
  // most answer_within; before any look has finished the server counts as unreachable. Never
  // throws for anything the server does. Safe from any thread.
  text::Json report();

 private:
  void run();
  text::Json look(const text::Json& previous);
  // look()'s sources; `unavailable` is set when one of them answered 503.
  text::Json look_at_sources(const text::Json& previous, bool& unavailable);
  // One GET: its status and parsed body (a JSON object, or null); see the .cpp.
  struct Fetched;
  Fetched fetch(const std::string& path);

  DiscoveryTarget m_target;
  DiscoveryLimits m_limits;
  std::string m_origin;     // scheme://host:port
  std::string m_base_path;  // the base URL's path, e.g. "/v1"

  // State below is protected by m_mutex.
  std::mutex m_mutex;
  std::condition_variable m_wake;  // a look is wanted, or stopping
  std::condition_variable m_done;  // a look has finished
  text::Json m_latest;
  std::chrono::steady_clock::time_point m_latest_at;
  bool m_have_look = false;
  unsigned long m_looks = 0;
  bool m_wanted = false;
  bool m_stopping = false;
  httplib::Client* m_client = nullptr;  // the request under way, for the destructor to end
  // Last: it starts once the state above exists.
  std::thread m_thread;
};

}  // namespace app
