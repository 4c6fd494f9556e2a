#pragma once

// What the model server is and what it holds: the models it serves, the configured model's
// context window and the kind of server, learnt from the routes each kind answers. Looked at
// from a thread of its own with short time-outs and small reply limits, and cached, so that
// asking never waits long and never holds a chat turn.

#include "model/model_connection.h"
#include "model/model_settings.h"
#include "text/json.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Client;
}

namespace model {

// The "server" of a look that found llama.cpp's server.
inline constexpr const char* LLAMA_CPP_SERVER = "llama.cpp";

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
  // Looks at the settings' base URL for the model of `choice` (the settings' model when none is
  // given), within the settings' `discovery` limits.
  explicit ModelDiscovery(const ServerSettings& server,
                          std::shared_ptr<const ModelChoice> choice = {});
  // Ends a look under way at once and waits for the thread.
  ~ModelDiscovery();
  ModelDiscovery(const ModelDiscovery&) = delete;
  ModelDiscovery& operator=(const ModelDiscovery&) = delete;

  // The latest look. When it is older than fresh_for, or was taken for a model chosen before
  // the current one, a new one is started and awaited for at most answer_within; before any
  // look has finished the server counts as unreachable. A look for an earlier choice that is
  // still all there is answers with the current model, model_served read again from its list
  // and no context window. Never throws for anything the server does. Safe from any thread.
  text::Json report();
  // Whether the latest look found llama.cpp's server; never starts a look nor waits for one.
  // Safe from any thread.
  bool found_llama_cpp();

 private:
  void run();
  text::Json look(const text::Json& previous, const std::string& model);
  // look()'s sources; `unavailable` is set when one of them answered 503.
  text::Json look_at_sources(const text::Json& previous, const std::string& model,
                             bool& unavailable);
  // One GET: its status and parsed body (a JSON object, or null); see the .cpp.
  struct Fetched;
  Fetched fetch(const std::string& path);

  std::string m_base_url;                       // as reported
  std::shared_ptr<const ModelChoice> m_choice;  // the model the program asks for
  std::string m_authorization;  // the Authorization header's value, for paths below the base's
  BaseUrl m_base;
  DiscoveryLimits m_limits;

  // State below is protected by m_mutex.
  std::mutex m_mutex;
  std::condition_variable m_wake;  // a look is wanted, or stopping
  std::condition_variable m_done;  // a look has finished
  text::Json m_latest;
  unsigned long m_latest_choices = 0;  // ModelChoice::Current::choices when it was taken
  std::chrono::steady_clock::time_point m_latest_at;
  bool m_have_look = false;
  unsigned long m_looks = 0;
  bool m_wanted = false;
  bool m_stopping = false;
  httplib::Client* m_client = nullptr;  // the request under way, for the destructor to end
  // Last: it starts once the state above exists.
  std::thread m_thread;
};

}  // namespace model
