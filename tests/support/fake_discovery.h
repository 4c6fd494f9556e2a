#pragma once

// The routes through which each kind of model server tells what it serves, as the fake model
// server answers them: GET /v1/models always (but for "none"; llama.cpp lists its one model by
// its alias, or by its file's path when started without --alias), and GET /props (llama.cpp),
// GET /api/v0/models (LM Studio) or GET /api/ps (Ollama) for their kinds. Also
// POST /__fake/discovery, which sets the answers from outside (see discovery_from_json).

#include "text/json.h"

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

struct FakeDiscovery {
  // "llama.cpp", "LM Studio", "Ollama", "vLLM", or "none": a server that answers none of the
  // discovery routes (what the fake does unless told otherwise).
  std::string kind = "none";
  // The ids the server lists; the first one is the model that is loaded (not llama.cpp's: it
  // lists its one model, see model_path and alias).
  std::vector<std::string> models{"nvidia/nemotron-3-nano-4b", "qwen/qwen3-4b"};
  // The loaded model's window (llama.cpp: per slot; LM Studio: its loaded length, its maximum
  // being four times this; vLLM: max_model_len).
  int context_window = 8192;
  // LM Studio and Ollama: whether the first model is loaded now.
  bool loaded = true;
  // Every discovery route holds its request until the server stops.
  bool hang = false;
  // Padding added to the /v1/models reply, to make it larger than a client's limit.
  std::size_t padding_bytes = 0;
  // llama.cpp: the model file it was started with (--model, as given), reported by /props as
  // model_path, and the name it lists the model by (--alias; empty: it lists model_path).
  std::string model_path = "models/Qwen3-4B-Q4_K_M.gguf";
  std::string alias{};
  // Every discovery route answers 503, as llama.cpp does while it loads the model.
  bool loading = false;
  // llama.cpp: the most tokens it writes for a reply unless a request says otherwise (its -n;
  // -1: no limit).
  int n_predict = -1;
};

// From {"kind", "models", "context_window", "loaded", "hang", "padding_bytes", "model_path",
// "alias", "loading", "n_predict"}, every member optional (the defaults above).
FakeDiscovery discovery_from_json(const text::Json& json);

// The discovery routes on one httplib server. Safe from any thread.
class FakeDiscoveryRoutes {
 public:
  // Adds the routes; call before the server listens.
  void add_to(httplib::Server& server);
  void set(FakeDiscovery discovery);
  // Discovery requests received so far.
  std::size_t request_count() const;
  // Lets hanging requests go; later ones are not held.
  void stop();

 private:
  void answer(const std::string& route, httplib::Response& res);

  // State below is protected by m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_stopping_cv;
  bool m_stopping = false;
  FakeDiscovery m_discovery;
  std::size_t m_requests = 0;
};

}  // namespace testing_support
