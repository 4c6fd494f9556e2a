/*
 * Runs the real application in the test process with a fresh folder, pointed at the model server
 * the options name. The constructor builds the RunConfig, starts the application, and serves it on
 * a thread. The destructor stops it before joining. The helpers open a new httplib client per
 * call. Setup helpers throw on failure, while get_json records a test failure and returns null.
 */
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace testing_support {

TestServer::TestServer(TestServerOptions options) {
  m_dir.write_file("static/index.html", TEST_INDEX_HTML);
  app::RunConfig config;
  config.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so tests running side by side do not clash.
  config.port = 0;
  model::ServerSettings& server = config.model_server;
  server.base_url = options.model_base_url;
  // Every model server of the tests is on loopback: it accepts at once or refuses at once, and
  // this only turns a hang into a failure.
  server.connect_timeout = std::chrono::seconds(30);
  server.read_timeout = options.model_read_timeout;
  server.max_reply_bytes = options.model_max_reply_bytes;
  server.model = options.model;
  server.api_key = options.api_key;
  server.discovery = options.discovery;
  server.token_count_timeout = options.token_count_timeout;
  config.max_connections = options.max_connections;
  config.request_head_timeout = options.request_head_timeout;
  config.notes_time_limit = options.notes_time_limit;
  config.request_body_timeout = options.request_body_timeout;
  config.request_body_time_per_64kib = options.request_body_time_per_64kib;
  config.served_uid = options.served_uid;
  config.static_dir = static_dir();
  config.launch_dir = m_dir.path();
  config.open_browser = false;
  // The console output goes to m_console rather than the test's terminal.
  config.console = &m_console;
  config.context_limits = options.context_limits;
  config.chat_stream = options.chat_stream;
  m_app = std::make_unique<app::Application>(config);
  std::ostringstream errors;
  // start() writes its reasons to errors, so the exception tells why the server did not start.
  if (!m_app->start(errors)) {
    throw std::runtime_error("the test server did not start: " + errors.str());
  }
  // serve() runs until stop(), so it needs a thread of its own for the constructor to return.
  m_thread = std::thread([this] { m_app->serve(); });
}

TestServer::~TestServer() {
  // stop() comes first: join() waits for serve() to return, which it does only after being
  // stopped.
  m_app->stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

// Each call makes a new client, so requests share no connection.
httplib::Client TestServer::client() const {
  httplib::Client http("127.0.0.1", port());
  // Generous: a 50 MB reply on a loaded two-core machine took over a minute to arrive, and these
  // only turn a hang into a failure.
  http.set_connection_timeout(std::chrono::seconds(30));
  http.set_read_timeout(std::chrono::minutes(5));
  http.set_write_timeout(std::chrono::minutes(5));
  return http;
}

httplib::Result TestServer::post_json(const std::string& path, const text::Json& body) const {
  return client().Post(path, text::dump_json(body), "application/json");
}

std::string TestServer::create_session() const {
  auto result = client().Post("/api/session");
  if (!result || result->status != 200) {
    throw std::runtime_error("POST /api/session failed");
  }
  // Parsing throws on a body that is not JSON, and at() throws when session_id is missing.
  return text::Json::parse(result->body).at("session_id").get<std::string>();
}

text::Json TestServer::get_json(const std::string& path) const {
  auto result = client().Get(path);
  if (!result) {
    // ADD_FAILURE marks the test failed but lets it go on, so callers must handle the null.
    ADD_FAILURE() << "GET " << path << " got no reply";
    return nullptr;
  }
  // With no callback and exceptions off, a bad body gives a discarded value instead of throwing.
  text::Json reply = text::Json::parse(result->body, nullptr, false);
  if (result->status != 200 || reply.is_discarded()) {
    ADD_FAILURE() << "GET " << path << " answered " << result->status << ": " << result->body;
    return nullptr;
  }
  return reply;
}

text::Json TestServer::history(const std::string& session_id) const {
  auto result = client().Get("/api/history/" + session_id);
  if (!result || result->status != 200) {
    throw std::runtime_error("GET /api/history failed");
  }
  // Unlike get_json, a failure here throws, because callers rely on the history being there.
  return text::Json::parse(result->body).at("messages");
}

}  // namespace testing_support
