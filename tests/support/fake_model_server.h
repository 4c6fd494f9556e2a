#pragma once

// A scriptable stand-in for the chat-completions server. It answers each request with the next
// scripted step (a reply, tool calls, an error status, a malformed body, a delay, a dropped
// connection, no answer at all, an answer held until the test releases it, or a hostile body:
// endless, compressed or trickled) and records every request it receives.

#include "support/fake_discovery.h"
#include "text/json.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct FakeStep {
  text::Json content = "";  // text or null
  text::Json tool_calls;    // null: none; otherwise sent as the message's tool_calls
  text::Json usage;         // null: none; otherwise sent as the reply's top-level usage
  int status = 200;
  std::optional<std::string> raw_body;  // sent as it is instead of a normal reply
  std::chrono::milliseconds delay{0};
  bool drop_mid_reply = false;  // close the connection half-way through the reply
  bool never_answer = false;    // hold the request until the server stops
  std::string hold;             // not empty: answer only once release(hold) has been called
  httplib::Headers headers;     // extra reply headers, e.g. Content-Encoding
  // A chunked reply that never ends: the start of a reply, then 'x' for ever, as fast as the
  // client reads it.
  bool endless_body = false;
  // When positive: a chunked reply of one space per this pause, for ever (valid JSON so far).
  std::chrono::milliseconds trickle{0};

  // How a request with "stream": true is answered. Unless `json_reply` is set, the reply above
  // goes out as server-sent events (text/event-stream): a first delta with the role and an empty
  // content (null when `content` is null), the reasoning, the content, then the tool calls, each in
  // pieces of `piece_chars` code points (0: one piece), a last chunk with the finish reason,
  // a chunk with `"choices": []` and `usage` when there is one and the request asked for it with
  // "stream_options": {"include_usage": true} (as llama.cpp and OpenAI send it), and
  // `data: [DONE]`.
  bool json_reply = false;  // answer a streaming request with one application/json reply
  std::size_t piece_chars = 4;
  std::string reasoning;                              // sent before the content
  std::string reasoning_field = "reasoning_content";  // the delta member: or "reasoning"
  // Each tool call in one piece; otherwise id, type and name come first and the arguments
  // follow in pieces.
  bool whole_tool_calls = false;
  // "done": finish reason and [DONE]; "no_done": the finish reason only; "cut": neither (the
  // connection just closes after the last piece).
  std::string stream_end = "done";
  // Not null: after the pieces, an error and then [DONE]. An object is sent as the data
  // {"error": <object>}, a text as the non-standard line "error: <text>".
  text::Json stream_error;
  // Not empty: written as they are instead of the events above.
  std::vector<std::string> raw_events;
  // When positive, the event text goes out in writes of this many bytes, split anywhere (in a
  // line, in a UTF-8 character); otherwise one write per event.
  std::size_t write_bytes = 0;
  std::chrono::milliseconds piece_delay{0};  // before every write after the first
  // Not empty: after `hold_after` writes the stream pauses (sending nothing) until
  // release(piece_hold).
  std::string piece_hold;
  std::size_t hold_after = 0;
  // The finish reason of the reply: "" is "tool_calls" when it has tool calls and "stop"
  // otherwise; a text is sent as it is ("length": a reply the server cut off); null: the last
  // chunk carries none.
  text::Json finish_reason = "";
  // As llama.cpp sends them when the request asks with "return_progress": true (and only then):
  // a list of {"total", "cache", "processed", "time_ms"} objects, each sent as the
  // `prompt_progress` of one chunk (with an empty assistant delta) before the reply's first
  // delta. Null: none. See llama_cpp_progress.
  text::Json prompt_progress;
  // llama.cpp's `timings` object (see llama_cpp_timings), sent in the reply's last chunk (the
  // usage chunk when there is one) and in a plain reply; null: none.
  text::Json timings;
};

// A plain reply.
FakeStep reply(text::Json content);
// A reply asking for `calls` (see tool_call).
FakeStep tool_calls(text::Json calls, text::Json content = nullptr);
// One OpenAI-style tool call whose arguments are the text `arguments`.
text::Json tool_call(std::string id, std::string name, std::string arguments);
// The prompt_progress list llama.cpp sends for a prompt of `total` tokens of which `cache` were
// cached: one chunk as it starts and one after each batch of `batch` tokens read, the
// `processed` count including the cached tokens, `time_ms` at `ms_per_token` a token read.
text::Json llama_cpp_progress(int total, int cache, int batch, int ms_per_token);
// llama.cpp's `timings` for `prompt_n` tokens read in `prompt_ms` and `predicted_n` written in
// `predicted_ms`, `cache_n` taken from the cache, with the rates it derives from them.
text::Json llama_cpp_timings(int prompt_n, double prompt_ms, int predicted_n, double predicted_ms,
                             int cache_n = 0);
// A small gzip body (Content-Encoding: gzip) that inflates to a reply of `inflated_bytes` or so.
FakeStep gzip_bomb(std::size_t inflated_bytes);
// A step from its JSON form: {"content", "tool_calls", "usage", "status", "raw_body", "delay_ms",
// "drop_mid_reply", "never_answer", "hold", "headers" (an object), "endless_body",
// "trickle_ms", "gzip_bomb_bytes"} and, for streaming requests, {"json_reply", "piece_chars",
// "reasoning", "reasoning_field", "whole_tool_calls", "stream_end", "stream_error",
// "raw_events", "write_bytes", "piece_delay_ms", "piece_hold", "hold_after", "finish_reason",
// "prompt_progress", "timings"}, every member
// optional. The endless steps go on until the
// client closes the connection or the server stops.
FakeStep step_from_json(const text::Json& json);
// What a streaming request asked for besides the reply.
struct StreamAsked {
  bool include_usage = false;    // "stream_options": {"include_usage": true}
  bool return_progress = false;  // "return_progress": true (llama.cpp's)
};
// The writes that answer a streaming request with `step` (before `write_bytes` re-splits them).
std::vector<std::string> stream_events(const FakeStep& step, StreamAsked asked);

struct RecordedRequest {
  std::string path;
  httplib::Headers headers;
  std::string raw_body;
  text::Json body;  // parsed; discarded when it was not JSON
};

class FakeModelServer {
 public:
  // Listens on 127.0.0.1:`port` (0: an ephemeral port) on a thread of its own. Besides
  // POST /v1/chat/completions it serves POST /__fake/script (a JSON list of steps to append),
  // GET /__fake/requests, GET /__fake/health, POST /__fake/release ({"gate": name}: see
  // release) and GET /__fake/held (the gates of the requests waiting now, as a JSON list), for
  // tests that drive it from outside, and the discovery routes of fake_discovery.h.
  explicit FakeModelServer(int port = 0);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return m_port; }
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;

  // Appends a step to the script. With the script empty, requests get the reply
  // "You said: <content of the last message>". Safe from any thread.
  void push(FakeStep step);
  // Sets the delay of replies made when the script is empty.
  void set_default_delay(std::chrono::milliseconds delay);
  // Makes POST /tokenize (llama.cpp's, at the server's root) answer {"tokens": [...]} with one
  // token per run of non-space bytes of its "content"; with `hold`, only once that gate is
  // released. Off (404, like servers without a tokenizer) until called. Safe from any thread.
  void serve_tokenize(std::string hold = {});

  // Lets every request held on `gate` be answered, now and later: a gate stays open once
  // released, so a release that comes before the request is not lost. Safe from any thread.
  void release(const std::string& gate);
  // The gates of the requests being held right now, one entry per request, in arrival order.
  std::vector<std::string> held() const;
  // Waits until a request is held on `gate` (the turn that sent it is under way); false when none
  // is within `within`.
  bool wait_until_held(const std::string& gate,
                       std::chrono::milliseconds within = std::chrono::minutes(1)) const;

  // The answers of the discovery routes (none until set; see fake_discovery.h).
  FakeDiscoveryRoutes& discovery() { return m_discovery; }

  // The chat requests received, in order.
  std::vector<RecordedRequest> requests() const;
  // The POST /tokenize requests received, in order, kept apart from the chat requests.
  std::vector<RecordedRequest> tokenize_requests() const;
  std::size_t request_count() const;

  // When the fake noticed each client close its connection before the answer was complete
  // (while holding, delaying or streaming it), in order. Safe from any thread.
  std::vector<std::chrono::steady_clock::time_point> client_closes() const;
  // Waits until at least `count` such closes were noticed or `timeout` passes; returns whether
  // they were.
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout) const;

  // When each write of the streamed answers went out (just before it was handed to the
  // socket), in order, for benchmarks of how soon a chunk reaches the program's client.
  std::vector<std::chrono::steady_clock::time_point> stream_writes() const;

  // Stops serving; requests still held are released. Called by the destructor.
  void stop();

 private:
  void answer(const httplib::Request& req, httplib::Response& res);
  void tokenize(const httplib::Request& req, httplib::Response& res);
  // Waits, with m_mutex held by `lock`, until `gate` is released or the server stops.
  void wait_for_gate(std::unique_lock<std::mutex>& lock, const std::string& gate);
  FakeStep next_step(const text::Json& body);
  bool stopping() const;
  // Waits under `lock` until `done()` holds, the server stops, or `deadline` passes, watching
  // the connection `fd` (-1: not watched); returns false, having recorded it, when the client
  // closed the connection first.
  template <typename Done>
  bool wait_watching(std::unique_lock<std::mutex>& lock, int fd,
                     std::chrono::steady_clock::time_point deadline, Done done);
  void stream(const FakeStep& step, StreamAsked asked, int fd, httplib::Response& res);

  httplib::Server m_server;
  FakeDiscoveryRoutes m_discovery;
  std::thread m_thread;
  int m_port = 0;
  std::atomic<int> m_listen_fd{-1};
  // State below is protected by m_mutex.
  mutable std::mutex m_mutex;
  std::condition_variable m_stopping_cv;
  bool m_stopping = false;
  std::deque<FakeStep> m_script;
  std::vector<RecordedRequest> m_requests;
  std::chrono::milliseconds m_default_delay{0};
  bool m_tokenize = false;
  std::vector<RecordedRequest> m_tokenize_requests;
  std::string m_tokenize_hold;
  std::set<std::string> m_released;
  std::vector<std::string> m_held;
  std::vector<std::chrono::steady_clock::time_point> m_client_closes;
  std::vector<std::chrono::steady_clock::time_point> m_stream_writes;
  mutable std::condition_variable m_closes_cv;
};

}  // namespace testing_support
