#pragma once

// The program's process-wide state and its start-up.

#include "app/context_search.h"
#include "app/live_turn.h"
#include "app/run_config.h"
#include "app/session_store.h"
#include "context/context_scan.h"
#include "model/chat_client.h"
#include "model/model_discovery.h"
#include "model/token_count.h"
#include "text/console.h"
#include "tool/catalogue.h"

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>

namespace app {

// The port the shipped program listens on.
inline constexpr int PORT = 5500;

// What every route shares. The data folders and the catalogue are fixed at start-up and
// read-only afterwards; the store and the client are safe to use from any request thread.
struct Service {
  std::filesystem::path kb_dir;       // KB_DIR: resolved, not created at start-up
  tool::ToolCatalogue catalogue;      // the tools the model may call
  std::filesystem::path context_dir;  // CONTEXT_DIR: resolved and created at start-up
  context::Limits context_limits;     // how much one context load reads
  SessionStore sessions;              // SESSIONS
  model::ChatClient client;           // the one chat-completions client
  model::ModelDiscovery discovery;    // what the model server serves, for GET /api/model
  text::Console console;              // the program's own console lines
  model::TokenCounter tokens;         // the model server's tokenizer, where it has one
  // The longest a listing or search of the notes reads.
  std::chrono::milliseconds notes_time_limit;
  // The context folder's index, shared by the sessions that search it.
  FolderSearch context_search;
  // The model every request asks for (the client's and the look's), RunConfig's at start and
  // then the page's choice (POST /api/model).
  std::shared_ptr<model::ModelChoice> model;
  // The streamed turns running now, and their threads; last, so that its threads are joined
  // before anything they use goes.
  LiveTurns live_turns;
};

class HttpFront;

// The whole program, started in the fixed order: knowledge-base folder and tool catalogue,
// context folder, session store, model client, HTTP front, browser timer, listening.
class Application {
 public:
  explicit Application(RunConfig config);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Prepares everything up to a bound listening socket and starts the browser timer when the
  // configuration asks for it. Returns false after printing one line on stderr naming what
  // failed (the context folder cannot be created, the port is taken).
  bool start(std::ostream& error_out);
  // Serves until stop() is called; call after a successful start().
  void serve();
  // Stops serving, stops every streamed turn and waits for the request and turn threads; safe
  // from any thread.
  void stop();

  // The port actually bound (the ephemeral one when the configuration said 0).
  int port() const { return m_port; }
  Service& service() { return *m_service; }

 private:
  RunConfig m_config;
  std::unique_ptr<Service> m_service;
  std::unique_ptr<HttpFront> m_front;
  int m_port = 0;
};

// Runs the program with `config` until the process is stopped; returns the exit status.
int run(const RunConfig& config);

}  // namespace app
