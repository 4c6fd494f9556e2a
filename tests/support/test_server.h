#pragma once

// The real program, built through the same Application main() uses, serving in-process on an
// ephemeral port from a fresh launch folder, with its console collected.

#include "app/service.h"
#include "support/temp_dir.h"
#include "text/json.h"

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace testing_support {

// The page the test server serves from its static folder.
inline constexpr const char* TEST_INDEX_HTML = "<!doctype html><title>test page</title>\n";

struct TestServerOptions {
  // Nothing listens on port 9 (discard), so by default the model server cannot be reached.
  std::string model_base_url = "http://127.0.0.1:9/v1";
  std::chrono::milliseconds model_read_timeout{std::chrono::seconds(30)};
  std::size_t model_max_reply_bytes = model::ServerSettings{}.max_reply_bytes;
  std::string model = model::ServerSettings{}.model;
  std::string api_key{};
  // How GET /api/model looks at the model server.
  model::DiscoveryLimits discovery{};
  std::chrono::milliseconds token_count_timeout = model::ServerSettings{}.token_count_timeout;
  context::Limits context_limits{};
  // The HTTP front's limits (app::RunConfig's defaults unless a test needs small ones).
  std::size_t max_connections = app::RunConfig{}.max_connections;
  std::chrono::milliseconds request_head_timeout = app::RunConfig{}.request_head_timeout;
  std::chrono::milliseconds notes_time_limit = app::RunConfig{}.notes_time_limit;
  std::chrono::milliseconds request_body_timeout = app::RunConfig{}.request_body_timeout;
  std::chrono::milliseconds request_body_time_per_64kib =
      app::RunConfig{}.request_body_time_per_64kib;
  // The account served (this process's own unless a test plays another).
  uid_t served_uid = ::geteuid();
  // The pacing of POST /api/chat/stream.
  app::ChatStreamSettings chat_stream{};
};

class TestServer {
 public:
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return m_app->port(); }
  // A client for this server with time-outs, so a hang fails instead of stalling.
  httplib::Client client() const;
  // POSTs `body` as JSON.
  httplib::Result post_json(const std::string& path, const text::Json& body) const;
  // Creates a session through the route and returns its id.
  std::string create_session() const;
  // GETs `path` and returns its reply parsed; a reply other than 200 with JSON is a test
  // failure (its body shown) and gives null.
  text::Json get_json(const std::string& path) const;
  // The transcript through the history route.
  text::Json history(const std::string& session_id) const;

  const std::filesystem::path& launch_dir() const { return m_dir.path(); }
  std::filesystem::path static_dir() const { return m_dir.path() / "static"; }
  std::filesystem::path context_dir() const { return m_dir.path() / "context_files"; }
  std::filesystem::path kb_dir() const { return m_dir.path() / "my_knowledge_base"; }
  const TempDir& dir() const { return m_dir; }
  app::Service& service() { return m_app->service(); }
  // Console lines written so far; read it once the requests that write are answered.
  std::string console_output() const { return m_console.str(); }

 private:
  TempDir m_dir;
  std::ostringstream m_console;
  std::unique_ptr<app::Application> m_app;
  std::thread m_thread;
};

}  // namespace testing_support
