#include "support/fake_model_server.h"

#include "app/listen_socket.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace testing_support {

namespace {

// An empty-string finish_reason asks for a derived one: "tool_calls" when the step has tool calls,
// otherwise "stop". Any other value, null included, is sent as given.
text::Json finish_reason_of(const FakeStep& step) {
  if (step.finish_reason.is_string() && step.finish_reason.get_ref<const std::string&>().empty()) {
    return step.tool_calls.is_null() ? "stop" : "tool_calls";
  }
  return step.finish_reason;
}

// Builds the non-streamed reply, whose content may be null. usage and timings appear only when the
// step sets them.
text::Json completion(const FakeStep& step) {
  text::Json message{{"role", "assistant"}, {"content", step.content}};
  if (!step.tool_calls.is_null()) {
    message["tool_calls"] = step.tool_calls;
  }
  text::Json reply{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion"},
      {"model", "fake"},
      {"choices",
       text::Json::array(
           {{{"index", 0}, {"message", message}, {"finish_reason", finish_reason_of(step)}}})}};
  if (!step.usage.is_null()) {
    reply["usage"] = step.usage;
  }
  if (!step.timings.is_null()) {
    reply["timings"] = step.timings;
  }
  return reply;
}

// `text` cut every `chars` code points (0: whole); an empty text gives no pieces.
std::vector<std::string> pieces_of(const std::string& text, std::size_t chars) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A UTF-8 continuation byte has the form 10xxxxxx. Cuts are therefore made only before a lead
    // byte, and a multi-byte character is never split.
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U;
    // The count is checked before the current character is added. For example, "héllo" with chars
    // 2 gives "hé", "ll", "o". With chars 0 the test never fires and the whole text is one piece.
    if (starts_character && chars > 0 && count == chars) {
      pieces.push_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    count += starts_character ? 1 : 0;
  }
  if (start < text.size()) {
    pieces.push_back(text.substr(start));
  }
  return pieces;
}

// The blank line ends the server-sent event, so each string is one complete event.
std::string data_event(const text::Json& data) {
  return "data: " + text::dump_json(data) + "\n\n";
}

// Every streamed chunk has this shape. finish_reason stays null except in the closing chunk.
text::Json chunk(text::Json delta, text::Json finish_reason = nullptr) {
  return text::Json{
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"model", "fake"},
      {"choices", text::Json::array({{{"index", 0},
                                      {"delta", std::move(delta)},
                                      {"finish_reason", std::move(finish_reason)}}})}};
}

std::string chunk_event(text::Json delta, text::Json finish_reason = nullptr) {
  return data_event(chunk(std::move(delta), std::move(finish_reason)));
}

// llama.cpp's progress chunks: an assistant delta without content, and the progress.
void append_progress(std::vector<std::string>& events, const FakeStep& step) {
  // A non-array prompt_progress adds nothing. Otherwise each entry becomes one chunk, and these
  // come before the opening delta.
  if (!step.prompt_progress.is_array()) {
    return;
  }
  for (const text::Json& progress : step.prompt_progress) {
    text::Json event = chunk({{"role", "assistant"}, {"content", nullptr}});
    event["prompt_progress"] = progress;
    events.push_back(data_event(event));
  }
}

// The chunks after the pieces: the finish reason, then the usage when asked for, the last of
// them carrying the timings.
void append_last_chunks(std::vector<std::string>& events, const FakeStep& step, StreamAsked asked) {
  // The closing chunk has an empty delta and carries the finish reason.
  std::vector<text::Json> last{chunk(text::Json::object(), finish_reason_of(step))};
  // The usage chunk has an empty choices array and is added only when the request asked for usage
  // and the step has some.
  if (asked.include_usage && !step.usage.is_null()) {
    last.push_back(
        {{"id", "chatcmpl-fake"}, {"choices", text::Json::array()}, {"usage", step.usage}});
  }
  if (!step.timings.is_null()) {
    // Timings go on whichever chunk is last: the usage chunk when there is one, otherwise the
    // finish chunk.
    last.back()["timings"] = step.timings;
  }
  for (const text::Json& event : last) {
    events.push_back(data_event(event));
  }
}

// A missing or non-string member yields "", so a call without a name streams an empty name.
std::string text_member_of(const text::Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string()
             ? object[name].get<std::string>()
             : std::string();
}

// The pieces of one tool call at `index`.
void append_tool_call(std::vector<std::string>& events, const FakeStep& step, std::size_t index,
                      const text::Json& call) {
  const text::Json function = call.value("function", text::Json::object());
  // The first delta of a call carries its index, plus id and type when the call has them. The
  // argument pieces that follow carry only the index, so a client must join them by index.
  text::Json head{{"index", index}};
  for (const char* member : {"id", "type"}) {
    if (call.contains(member)) {
      head[member] = call[member];
    }
  }
  // Missing arguments count as "". pieces_of then gives no pieces, and only the head chunk is
  // sent.
  const text::Json& arguments = function.value("arguments", text::Json(""));
  // Non-string arguments, such as an object, cannot be cut into pieces, so they go out whole in
  // one chunk, as they do with whole_tool_calls.
  if (step.whole_tool_calls || !arguments.is_string()) {
    head["function"] = function;
    events.push_back(chunk_event({{"tool_calls", text::Json::array({head})}}));
    return;
  }
  head["function"] = {{"name", text_member_of(function, "name")}, {"arguments", ""}};
  events.push_back(chunk_event({{"tool_calls", text::Json::array({head})}}));
  for (const std::string& piece : pieces_of(arguments.get<std::string>(), step.piece_chars)) {
    events.push_back(chunk_event(
        {{"tool_calls",
          text::Json::array({{{"index", index}, {"function", {{"arguments", piece}}}}})}}));
  }
}

// The peer of the accepted connection `fd` has closed its side.
bool peer_closed(int fd) {
  pollfd watched{fd, POLLRDHUP, 0};
  // A timeout of 0 makes poll return at once. A peer shutdown, a hang-up or an error all count as
  // closed.
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The descriptor of this process's connection from 127.0.0.1:`remote_port` to `local_port`, or
// -1: httplib does not hand it to handlers, and the fake needs it to notice a client leaving
// while it sends nothing.
int connection_fd(int local_port, int remote_port) {
  std::error_code error;
  // Descriptors that are not sockets fail getsockname and are skipped. If the directory cannot be
  // read, the loop is empty and -1 comes back, so the waits then watch no socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    // Only the ports are matched; the peer's address is not compared.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == local_port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
        ntohs(peer.sin_port) == remote_port) {
      return fd;
    }
  }
  return -1;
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

// For total 100, cache 20, batch 30 and ms_per_token 2, the entries have processed 20, 50, 80 and
// 100, with time_ms 0, 60, 120 and 160. A batch of 0 or less gives just the first entry.
text::Json llama_cpp_progress(int total, int cache, int batch, int ms_per_token) {
  text::Json list = text::Json::array();
  int processed = cache;
  while (true) {
    list.push_back({{"total", total},
                    {"cache", cache},
                    {"processed", processed},
                    {"time_ms", (processed - cache) * ms_per_token}});
    if (processed >= total || batch <= 0) {
      return list;
    }
    processed = std::min(total, processed + batch);
  }
}

text::Json llama_cpp_timings(int prompt_n, double prompt_ms, int predicted_n, double predicted_ms,
                             int cache_n) {
  // Rates fall back to 0 instead of dividing by zero. For example, predicted_n 50 and predicted_ms
  // 1000 give 50 per second and 20 ms per token.
  const auto per_second = [](int n, double ms) { return ms > 0 ? 1e3 * n / ms : 0.0; };
  const auto per_token_ms = [](int n, double ms) { return n > 0 ? ms / n : 0.0; };
  return {{"cache_n", cache_n},
          {"prompt_n", prompt_n},
          {"prompt_ms", prompt_ms},
          {"prompt_per_token_ms", per_token_ms(prompt_n, prompt_ms)},
          {"prompt_per_second", per_second(prompt_n, prompt_ms)},
          {"predicted_n", predicted_n},
          {"predicted_ms", predicted_ms},
          {"predicted_per_token_ms", per_token_ms(predicted_n, predicted_ms)},
          {"predicted_per_second", per_second(predicted_n, predicted_ms)}};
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
  // The final argument is true only for the last piece, which ends the gzip stream. The text
  // between the start and the end is never closed by a client that stops reading early.
  gzip.compress(start.data(), start.size(), false, collect);
  // Zeros compress a thousand to one; feed them a block at a time.
  const std::string zeros(ENDLESS_CHUNK, '0');
  // The block count is rounded up. For example, inflated_bytes 100000 with 65536-byte blocks sends
  // two blocks, which is 131072 zeros.
  for (std::size_t sent = 0; sent < inflated_bytes; sent += zeros.size()) {
    gzip.compress(zeros.data(), zeros.size(), false, collect);
  }
  const std::string end = R"("}}]})";
  gzip.compress(end.data(), end.size(), true, collect);
  // The header tells the client to inflate the body it receives.
  step.headers.emplace("Content-Encoding", "gzip");
  return step;
}

FakeStep step_from_json(const text::Json& json) {
  FakeStep step;
  // The bomb is built first, so that the member assignments below keep its raw_body and header.
  if (json.contains("gzip_bomb_bytes")) {
    step = gzip_bomb(json["gzip_bomb_bytes"].get<std::size_t>());
  }
  // A null content given in the JSON stays null, so the opening delta reports no content and the
  // completion's content is null.
  step.content = json.value("content", text::Json(""));
  step.tool_calls = json.value("tool_calls", text::Json());
  step.usage = json.value("usage", text::Json());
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
  step.json_reply = json.value("json_reply", false);
  // Keys that are absent leave the defaults that FakeStep already carries.
  step.piece_chars = json.value("piece_chars", step.piece_chars);
  step.reasoning = json.value("reasoning", std::string());
  step.reasoning_field = json.value("reasoning_field", step.reasoning_field);
  step.whole_tool_calls = json.value("whole_tool_calls", false);
  step.stream_end = json.value("stream_end", step.stream_end);
  step.stream_error = json.value("stream_error", text::Json());
  step.raw_events = json.value("raw_events", std::vector<std::string>());
  step.write_bytes = json.value("write_bytes", std::size_t{0});
  step.piece_delay = std::chrono::milliseconds(json.value("piece_delay_ms", 0));
  step.piece_hold = json.value("piece_hold", std::string());
  step.hold_after = json.value("hold_after", std::size_t{0});
  step.finish_reason = json.value("finish_reason", step.finish_reason);
  step.prompt_progress = json.value("prompt_progress", text::Json());
  step.timings = json.value("timings", text::Json());
  return step;
}

std::vector<std::string> stream_events(const FakeStep& step, StreamAsked asked) {
  // raw_events replace the whole stream: no progress, finish, error or [DONE] is added, and
  // write_bytes is not applied.
  if (!step.raw_events.empty()) {
    return step.raw_events;
  }
  std::vector<std::string> events;
  if (asked.return_progress) {
    append_progress(events, step);
  }
  // As OpenAI's server does: the first delta opens the content (or says there is none).
  text::Json first{{"role", "assistant"}, {"content", step.content.is_null() ? text::Json() : ""}};
  events.push_back(chunk_event(first));
  // Reasoning pieces go under reasoning_field, before any content.
  for (const std::string& piece : pieces_of(step.reasoning, step.piece_chars)) {
    events.push_back(chunk_event({{step.reasoning_field, piece}}));
  }
  if (step.content.is_string()) {
    for (const std::string& piece : pieces_of(step.content.get<std::string>(), step.piece_chars)) {
      events.push_back(chunk_event({{"content", piece}}));
    }
  }
  if (step.tool_calls.is_array()) {
    for (std::size_t i = 0; i < step.tool_calls.size(); ++i) {
      append_tool_call(events, step, i, step.tool_calls[i]);
    }
  }
  // With "cut", no finish or usage chunk is sent.
  if (step.stream_end != "cut") {
    append_last_chunks(events, step, asked);
  }
  // A string error becomes a raw line with an error field. Any other non-null value becomes a data
  // event with an error member.
  if (step.stream_error.is_string()) {
    events.push_back("error: " + step.stream_error.get<std::string>() + "\n\n");
  } else if (!step.stream_error.is_null()) {
    events.push_back(data_event({{"error", step.stream_error}}));
  }
  // [DONE] follows with stream_end "done", and also whenever an error was sent.
  if (step.stream_end == "done" || !step.stream_error.is_null()) {
    events.emplace_back("data: [DONE]\n\n");
  }
  if (step.write_bytes == 0) {
    return events;
  }
  std::string all;
  for (const std::string& event : events) {
    all += event;
  }
  std::vector<std::string> writes;
  // The writes ignore event boundaries. For example, 250 bytes of events with write_bytes 100
  // become writes of 100, 100 and 50, so a client must rebuild events that are split across
  // chunks.
  for (std::size_t at = 0; at < all.size(); at += step.write_bytes) {
    writes.push_back(all.substr(at, step.write_bytes));
  }
  return writes;
}

FakeModelServer::FakeModelServer(int port) {
  // Each held, hanging, delayed or streaming request keeps one pool thread busy, so these 96
  // threads limit how many can be in flight at once.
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
    // New steps are queued after any that have not yet been served.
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
  // Returns the parsed bodies of the recorded chat requests, in the order they arrived.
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
  // Lists the gate names being waited on, one entry per waiting request.
  m_server.Get("/__fake/held", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(text::dump_json(text::Json(held())), "application/json");
  });
  m_discovery.add_to(m_server);
  m_server.Get("/__fake/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // Port 0 takes any free port. A failed bind leaves -1, which is turned into an exception.
  m_port = port == 0 ? m_server.bind_to_any_port("127.0.0.1")
                     : (m_server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (m_port < 0) {
    throw std::runtime_error("the fake model server cannot bind port " + std::to_string(port));
  }
  app::widen_backlog(m_listen_fd);
  m_thread = std::thread([this] { m_server.listen_after_bind(); });
  // httplib's stop() does nothing before the listening loop runs, and the loop would then wait
  // in accept() for ever: a server stopped at once must not hang.
  while (!m_server.is_running()) {
    std::this_thread::yield();
  }
}

FakeModelServer::~FakeModelServer() {
  // stop may already have been called; the joinable check keeps the thread from being joined
  // twice.
  stop();
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(m_port) + "/v1";
}

void FakeModelServer::push(FakeStep step) {
  const std::lock_guard lock(m_mutex);
  // Steps are served first in, first out: next_step takes them from the front.
  m_script.push_back(std::move(step));
}

void FakeModelServer::set_default_delay(std::chrono::milliseconds delay) {
  const std::lock_guard lock(m_mutex);
  // Applies only to echo replies, which are built when the script is empty.
  m_default_delay = delay;
}

void FakeModelServer::serve_tokenize(std::string hold) {
  const std::lock_guard lock(m_mutex);
  m_tokenize = true;
  m_tokenize_hold = std::move(hold);
}

// The caller must hold the lock, which the wait releases. A released gate stays released, so every
// later wait on the same name passes at once. Stopping also ends the wait.
void FakeModelServer::wait_for_gate(std::unique_lock<std::mutex>& lock, const std::string& gate) {
  m_held.push_back(gate);
  m_stopping_cv.wait(lock, [&] { return m_stopping || m_released.count(gate) > 0; });
  // Only one occurrence is erased, so other requests waiting on the same name stay listed.
  m_held.erase(std::find(m_held.begin(), m_held.end(), gate));
}

void FakeModelServer::tokenize(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(m_mutex);
  // A request is recorded even when /tokenize is off and answers 404.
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
  // Each run of characters other than space, newline and tab is one token, numbered from 1. For
  // example, "hi there\nyou" gives [1, 2, 3].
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

// Polls every 5 ms and checks at least once, even with a zero timeout.
bool FakeModelServer::wait_until_held(const std::string& gate,
                                      std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::vector<std::string> now = held();
    if (std::find(now.begin(), now.end(), gate) != now.end()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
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
    // The flag is set and the waits are woken first, so held handlers return. The discovery hangs
    // are then freed before httplib stops and the listening thread is joined.
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stopping_cv.notify_all();
  m_discovery.stop();
  m_server.stop();
  if (m_thread.joinable()) {
    m_thread.join();
  }
}

std::vector<std::chrono::steady_clock::time_point> FakeModelServer::client_closes() const {
  const std::lock_guard lock(m_mutex);
  return m_client_closes;
}

std::vector<std::chrono::steady_clock::time_point> FakeModelServer::stream_writes() const {
  const std::lock_guard lock(m_mutex);
  return m_stream_writes;
}

bool FakeModelServer::wait_for_client_closes(std::size_t count,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // Counts every close recorded so far, not only those after this call.
  return m_closes_cv.wait_for(lock, timeout, [&] { return m_client_closes.size() >= count; });
}

// The lock must be held, and it is released during each look. Returns false only when the client
// closed, which it records. It returns true when done holds, on stop, or at the deadline.
template <typename Done>
bool FakeModelServer::wait_watching(std::unique_lock<std::mutex>& lock, int fd,
                                    std::chrono::steady_clock::time_point deadline, Done done) {
  // The socket cannot wake a condition variable, so it is looked at every millisecond.
  constexpr std::chrono::milliseconds LOOK{1};
  while (!m_stopping && !done()) {
    if (fd >= 0 && peer_closed(fd)) {
      m_client_closes.push_back(std::chrono::steady_clock::now());
      m_closes_cv.notify_all();
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      break;
    }
    // With a deadline of time_point::max(), the minimum keeps each wait at one millisecond, so the
    // socket is still checked.
    m_stopping_cv.wait_until(lock, std::min(deadline, now + LOOK));
  }
  return true;
}

void FakeModelServer::stream(const FakeStep& step, StreamAsked asked, int fd,
                             httplib::Response& res) {
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, step, fd, writes = stream_events(step, asked)](std::size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < writes.size(); ++i) {
          std::unique_lock lock(m_mutex);
          const auto now = std::chrono::steady_clock::now();
          // piece_delay comes between writes, never before the first one.
          if (i > 0 && !wait_watching(lock, fd, now + step.piece_delay, [] { return false; })) {
            return false;
          }
          // With hold_after 2, the first two writes go out before the stream waits at the gate.
          if (!step.piece_hold.empty() && i == step.hold_after) {
            m_held.push_back(step.piece_hold);
            const bool stayed =
                wait_watching(lock, fd, std::chrono::steady_clock::time_point::max(),
                              [&] { return m_released.count(step.piece_hold) > 0; });
            m_held.erase(std::find(m_held.begin(), m_held.end(), step.piece_hold));
            if (!stayed) {
              return false;
            }
          }
          // Stopping ends the stream but is not recorded as a client close.
          if (m_stopping || (fd >= 0 && peer_closed(fd))) {
            if (!m_stopping) {
              m_client_closes.push_back(std::chrono::steady_clock::now());
              m_closes_cv.notify_all();
            }
            return false;
          }
          m_stream_writes.push_back(std::chrono::steady_clock::now());
          // The lock is released before the write, so a slow client does not block the other
          // handlers.
          lock.unlock();
          if (!sink.write(writes[i].data(), writes[i].size())) {
            return false;
          }
        }
        // Returning false ends the connection without the terminating chunk. When an error was
        // sent, the stream ends with the last chunk instead.
        if (step.stream_end == "cut" && step.stream_error.is_null()) {
          // Ends the connection without the last chunk of the chunked body.
          return false;
        }
        sink.done();
        return true;
      });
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
  // The echo uses the last message's content only when that content is a string; otherwise it
  // replies "You said: " with nothing after it.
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
  // The request is recorded before any step is taken, so held and never-answered requests also
  // show up in requests().
  RecordedRequest record{req.path, req.headers, req.body,
                         text::Json::parse(req.body, nullptr, false)};
  const text::Json body = record.body;
  {
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(record));
  }
  const FakeStep step = next_step(body);
  // Finding the socket needs the client's port, because httplib passes no descriptor to the
  // handler.
  const int fd = connection_fd(m_port, req.remote_port);
  std::unique_lock lock(m_mutex);
  // This wait ignores the client leaving and ends only on stop, with the response left untouched.
  if (step.never_answer) {
    m_stopping_cv.wait(lock, [this] { return m_stopping; });
    return;
  }
  if (!step.hold.empty()) {
    m_held.push_back(step.hold);
    const bool stayed = wait_watching(lock, fd, std::chrono::steady_clock::time_point::max(),
                                      [&] { return m_released.count(step.hold) > 0; });
    m_held.erase(std::find(m_held.begin(), m_held.end(), step.hold));
    // When the client left during the hold, the handler returns with no reply set.
    if (!stayed) {
      return;
    }
  }
  if (step.delay.count() > 0 &&
      !wait_watching(lock, fd, std::chrono::steady_clock::now() + step.delay,
                     [] { return false; })) {
    return;
  }
  lock.unlock();
  res.status = step.status;
  for (const auto& header : step.headers) {
    res.headers.insert(header);
  }
  // Only a boolean true counts as a streaming request.
  const bool streaming = body.is_object() && body.contains("stream") && body["stream"] == true;
  // Any of these settings sends a non-stream reply, even when the request asked for a stream.
  if (streaming && step.status == 200 && !step.json_reply && !step.raw_body &&
      !step.drop_mid_reply && !step.endless_body && step.trickle.count() == 0) {
    // As llama.cpp and OpenAI do: a stream carries usage only when the request asks for it.
    const text::Json options = body.value("stream_options", text::Json::object());
    StreamAsked asked;
    asked.include_usage =
        options.is_object() && options.value("include_usage", text::Json()) == true;
    // llama.cpp's own member: prompt progress only for a request that asks for it.
    asked.return_progress = body.value("return_progress", text::Json()) == true;
    stream(step, asked, fd, res);
    return;
  }
  if (step.endless_body) {
    res.set_chunked_content_provider(
        "application/json", [this](std::size_t offset, httplib::DataSink& sink) {
          // The first call writes the opening text. Each later call writes 64 KiB of 'x' until
          // stop or a failed write, so the JSON is never closed.
          const std::string chunk = offset == 0 ? ENDLESS_START : std::string(ENDLESS_CHUNK, 'x');
          return !stopping() && sink.write(chunk.data(), chunk.size());
        });
    return;
  }
  if (step.trickle.count() > 0) {
    res.set_chunked_content_provider(
        "application/json", [this, pause = step.trickle](std::size_t, httplib::DataSink& sink) {
          std::unique_lock wait(m_mutex);
          // wait_for returns true only when stopping, which ends the body. Otherwise one space
          // goes out per pause.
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
    // The full length is declared, but only half the payload is written before returning false.
    // For example, for 200 bytes the header says 200 and 100 arrive.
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
