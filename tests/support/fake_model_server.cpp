#include "support/fake_model_server.h"

#include "app/http_front.h"

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace {

text::Json completion(const FakeStep& step) {
  text::Json message{{"role", "assistant"}, {"content", step.content}};
  if (!step.tool_calls.is_null()) {
    message["tool_calls"] = step.tool_calls;
  }
  return text::Json{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "fake"},
      {"choices", text::Json::array(
                      {{{"index", 0},
                        {"message", message},
                        {"finish_reason", step.tool_calls.is_null() ? "stop" : "tool_calls"}}})}};
}

// The chunks of the endless and the trickled bodies.
constexpr std::size_t ENDLESS_CHUNK = 64U * 1024U;
constexpr const char* ENDLESS_START = R"({"choices": [{"index": 0, "message": {"content": ")";

}  // namespace

FakeStep reply(text::Json content) {
  FakeStep step;
  step.content = std::move(content);
  return step;
}

FakeStep tool_calls(text::Json calls, text::Json content) {
  FakeStep step;
  step.content = std::move(content);
  step.tool_calls = std::move(calls);
  return step;
}

text::Json tool_call(std::string id, std::string name, std::string arguments) {
  return text::Json{{"id", std::move(id)},
                    {"type", "function"},
                    {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

FakeStep gzip_bomb(std::size_t inflated_bytes) {
  FakeStep step;
  step.raw_body.emplace();
  httplib::detail::gzip_compressor gzip;
  const auto collect = [&step](const char* data, std::size_t length) {
    step.raw_body->append(data, length);
    return true;
  };
  const std::string start = ENDLESS_START;
  gzip.compress(start.data(), start.size(), false, collect);
  // Zeros compress a thousand to one; feed them a block at a time.
  const std::string zeros(ENDLESS_CHUNK, '0');
  for (std::size_t sent = 0; sent < inflated_bytes; sent += zeros.size()) {
    gzip.compress(zeros.data(), zeros.size(), false, collect);
  }
  const std::string end = R"("}}]})";
  gzip.compress(end.data(), end.size(), true, collect);
  step.headers.emplace("Content-Encoding", "gzip");
  return step;
}

FakeStep step_from_json(const text::Json& json) {
  FakeStep step;
  if (json.contains("gzip_bomb_bytes")) {
    step = gzip_bomb(json["gzip_bomb_bytes"].get<std::size_t>());
  }
  step.content = json.value("content", text::Json(""));
  step.tool_calls = json.value("tool_calls", text::Json());
  step.status = json.value("status", 200);
  if (json.contains("raw_body")) {
    step.raw_body = json["raw_body"].get<std::string>();
  }
  step.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
  step.drop_mid_reply = json.value("drop_mid_reply", false);
  step.never_answer = json.value("never_answer", false);
  step.hold = json.value("hold", std::string());
  if (json.contains("headers")) {
    for (const auto& [name, value] : json["headers"].items()) {
      step.headers.emplace(name, value.get<std::string>());
    }
  }
  step.endless_body = json.value("endless_body", false);
  step.trickle = std::chrono::milliseconds(json.value("trickle_ms", 0));
  return step;
}

FakeModelServer::FakeModelServer(int port) {
  m_server.new_task_queue = [] { return new httplib::ThreadPool(96); };
  app::use_exclusive_listen_socket(m_server, m_listen_fd);
  m_server.set_payload_max_length(512U * 1024U * 1024U);
  m_server.set_read_timeout(std::chrono::seconds(30));
  m_server.set_write_timeout(std::chrono::seconds(30));
  m_server.Post("/v1/chat/completions",
                [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
  m_server.Post("/tokenize", [this](const httplib::Request& req, httplib::Response& res) {
    tokenize(req, res);
  });
  m_server.Post("/__fake/script", [this](const httplib::Request& req, httplib::Response& res) {
    const text::Json steps = text::Json::parse(req.body, nullptr, false);
    if (!steps.is_array()) {
      res.status = 400;
      res.set_content("{\"error\":\"expected a JSON list of steps\"}", "application/json");
      return;
    }
    for (const auto& step : steps) {
      push(step_from_json(step));
    }
    res.set_content("{}", "application/json");
  });
  m_server.Get("/__fake/requests", [this](const httplib::Request&, httplib::Response& res) {
    text::Json list = text::Json::array();
    for (const auto& request : requests()) {
      list.push_back(request.body);
    }
    res.set_content(text::dump_json(list), "application/json");
  });
  m_server.Post("/__fake/release", [this](const httplib::Request& req, httplib::Response& res) {
    const text::Json body = text::Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("gate") || !body["gate"].is_string()) {
      res.status = 400;
      res.set_content("{\"error\":\"expected an object with a gate name\"}", "application/json");
      return;
    }
    release(body["gate"].get<std::string>());
    res.set_content("{}", "application/json");
  });
  m_server.Get("/__fake/held", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(text::dump_json(text::Json(held())), "application/json");
  });
  m_server.Get("/__fake/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                     : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m_port < 0) {
    throw std::runtime_error("the fake model server cannot bind port " + std::to_string(port));
  }
  app::widen_backlog(m_listen_fd);
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
}

FakeModelServer::~FakeModelServer() {
  stop();
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/v1";
}

void FakeModelServer::push(FakeStep step) {
  const std::lock_guard lock(m_mutex);
  m_script.push_back(std::move(step));
}

void FakeModelServer::set_default_delay(std::chrono::milliseconds delay) {
  const std::lock_guard lock(m_mutex);
  m_default_delay = delay;
}

void FakeModelServer::serve_tokenize(std::string hold) {
  const std::lock_guard lock(m_mutex);
  m_tokenize = true;
  m_tokenize_hold = std::move(hold);
}

void FakeModelServer::wait_for_gate(std::unique_lock<std::mutex>& lock, const std::string& gate) {
  m_held.push_back(gate);
  m_stopping_cv.wait(lock, [&] { return m_stopping || m_released.count(gate) > 0; });
  m_held.erase(std::find(m_held.begin(), m_held.end(), gate));
}

void FakeModelServer::tokenize(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(m_mutex);
  m_tokenize_requests.push_back(
      {req.path, req.headers, req.body, text::Json::parse(req.body, nullptr, false)});
  if (!m_tokenize) {
    res.status = 404;
    res.set_content(R"({"error":{"code":404,"message":"File Not Found"}})", "application/json");
    return;
  }
  if (!m_tokenize_hold.empty()) {
    wait_for_gate(lock, m_tokenize_hold);
  }
  lock.unlock();
  const text::Json body = text::Json::parse(req.body, nullptr, false);
  const std::string content =
      body.is_object() && body.contains("content") && body["content"].is_string()
          ? body["content"].get<std::string>()
          : std::string();
  text::Json tokens = text::Json::array();
  bool in_word = false;
  for (const char c : content) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space && !in_word) {
      tokens.push_back(static_cast<int>(tokens.size()) + 1);
    }
    in_word = !space;
  }
  res.set_content(text::dump_json(text::Json{{"tokens", std::move(tokens)}}), "application/json");
}

void FakeModelServer::release(const std::string& gate) {
  {
    const std::lock_guard lock(m_mutex);
    m_released.insert(gate);
  }
  m_stopping_cv.notify_all();
}

std::vector<std::string> FakeModelServer::held() const {
  const std::lock_guard lock(m_mutex);
  return m_held;
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

std::vector<RecordedRequest> FakeModelServer::tokenize_requests() const {
  const std::lock_guard lock(m_mutex);
  return m_tokenize_requests;
}

std::size_t FakeModelServer::request_count() const {
  const std::lock_guard lock(m_mutex);
  return m_requests.size();
}

void FakeModelServer::stop() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stopping_cv.notify_all();
  m_server.stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

bool FakeModelServer::stopping() const {
  const std::lock_guard lock(m_mutex);
  return m_stopping;
}

FakeStep FakeModelServer::next_step(const text::Json& body) {
  const std::lock_guard lock(m_mutex);
  if (!m_script.empty()) {
    FakeStep step = std::move(m_script.front());
    m_script.pop_front();
    return step;
  }
  std::string last;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
      !body["messages"].empty()) {
    const text::Json& message = body["messages"].back();
    if (message.is_object() && message.contains("content") && message["content"].is_string()) {
      last = message["content"].get<std::string>();
    }
  }
  FakeStep step = reply("You said: " + last);
  step.delay = m_default_delay;
  return step;
}

void FakeModelServer::answer(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.path, req.headers, req.body,
                         text::Json::parse(req.body, nullptr, false)};
  const text::Json body = record.body;
  {
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(record));
  }
  const FakeStep step = next_step(body);
  std::unique_lock lock(m_mutex);
  if (step.never_answer) {
    m_stopping_cv.wait(lock, [this] { return m_stopping; });
    return;
  }
  if (!step.hold.empty()) {
    wait_for_gate(lock, step.hold);
  }
  if (step.delay.count() > 0) {
    m_stopping_cv.wait_for(lock, step.delay, [this] { return m_stopping; });
  }
  lock.unlock();
  res.status = step.status;
  for (const auto& header : step.headers) {
    res.headers.insert(header);
  }
  if (step.endless_body) {
    res.set_chunked_content_provider(
        "application/json", [this](std::size_t offset, httplib::DataSink& sink) {
          const std::string chunk = offset == 0 ? ENDLESS_START : std::string(ENDLESS_CHUNK, 'x');
          return !stopping() && sink.write(chunk.data(), chunk.size());
        });
    return;
  }
  if (step.trickle.count() > 0) {
    res.set_chunked_content_provider(
        "application/json", [this, pause = step.trickle](std::size_t, httplib::DataSink& sink) {
          std::unique_lock wait(m_mutex);
          if (m_stopping_cv.wait_for(wait, pause, [this] { return m_stopping; })) {
            return false;
          }
          wait.unlock();
          return sink.write(" ", 1);
        });
    return;
  }
  std::string payload = step.raw_body ? *step.raw_body : text::dump_json(completion(step));
  if (step.drop_mid_reply) {
    const std::size_t length = payload.size();
    res.set_content_provider(length, "application/json",
                             [payload](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(payload.data(), payload.size() / 2);
                               return false;
                             });
    return;
  }
  res.set_content(payload, "application/json");
}

}  // namespace testing_support
