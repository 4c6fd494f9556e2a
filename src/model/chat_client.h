#pragma once

// The client of the chat-completions server. A hostile or broken server cannot make it hold
// more than the reply limit in memory (the reply is counted while it arrives, and compressed
// replies are refused rather than inflated), nor hold an exchange past its deadline.

#include "model/model_settings.h"
#include "model/stop_signal.h"
#include "text/json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace model {

// The temperature of every request.
inline constexpr double TEMPERATURE = 0.7;

// How every failure to reach the model server begins (what the page looks for to say the model
// is down), followed by " at <base URL> (<reason>)".
inline constexpr std::string_view UNREACHABLE_PREFIX = "cannot reach the model server";

// Replies nested deeper than this are refused: a parsed value is copied and serialised by
// recursion, so a hostile reply must not reach the transcript.
inline constexpr std::size_t MAX_REPLY_DEPTH = 256;
// A reply (or one event of a streamed reply) holding more JSON values than this is refused while
// it is parsed: a model writes a text or a few tool calls, and a parsed value takes tens of bytes
// for every byte of `{}` it came from.
inline constexpr std::size_t MAX_REPLY_VALUES = 65536;
// A reply asking for more tool calls than this is a model error: the request asks for one at a
// time, and each call would be stored with a result and sent back.
inline constexpr std::size_t MAX_TOOL_CALLS_IN_REPLY = 32;

// A failed exchange with the model server; what() is a description a user can act on.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How a streamed reply that breaks off is reported: a cut-off stream is never a finished answer.
inline constexpr const char* STREAM_CUT_OFF =
    "the model server closed the stream before the reply was complete";

// How a streaming exchange ended (see ChatClient::stream).
struct StreamOutcome {
  // The stop was asked for: the connection was closed and nothing more was read.
  bool stopped = false;
  // The server answered with an event stream, which went to the receiver whole; otherwise
  // `message`, `usage` and `finish_reason` hold its plain JSON reply.
  bool streamed = false;
  int status = 0;
  text::Json message;
  text::Json usage;
  // The plain reply's finish reason (a text), or null.
  text::Json finish_reason;
};

// The one chat-completions client of the process. Each exchange opens its own connection, so
// one client serves any number of request threads at once without serialising their turns.
class ChatClient {
 public:
  // Requests go to the settings' base_url + "/chat/completions" and ask for the model of
  // `choice` (the settings' model when none is given), within the settings' connect, read and
  // exchange time-outs and their reply limit.
  explicit ChatClient(ServerSettings settings, std::shared_ptr<const ModelChoice> choice = {});

  // Posts `request_body` (a complete JSON request) to <base>/chat/completions and returns
  // choices[0].message of the reply, an object. Throws ModelError when the server cannot be
  // reached, answers with a non-2xx status, sends a compressed reply (any Content-Encoding but
  // identity) or one larger than max_reply_bytes, does not finish within exchange_timeout, or
  // sends a reply that is not JSON or has no first choice with a message, or is nested deeper
  // than MAX_REPLY_DEPTH. When `usage` is given it receives the reply's top-level `usage` object
  // (null when the server sent none). Safe from several threads.
  text::Json complete(const std::string& request_body, text::Json* usage = nullptr) const;

  // Writes a request body piece by piece through the sink it is given; false when a write
  // failed.
  using BodyWriter = std::function<bool(const std::function<bool(std::string_view)>& sink)>;
  // The same with the body streamed by `write_body`, which must write exactly `length` bytes:
  // a large transcript goes out from its stored texts without being copied into one request.
  text::Json complete(std::size_t length, const BodyWriter& write_body,
                      text::Json* usage = nullptr) const;

  // Receives each piece of an event-stream body as it arrives; what it throws ends the exchange
  // and reaches the caller of stream().
  using StreamReceiver = std::function<void(std::string_view piece)>;
  // The same exchange asking for a streamed reply: a sound event-stream body goes piece by
  // piece to `receive` (within max_reply_bytes and exchange_timeout); a plain JSON reply is
  // read as complete() reads it. Once `stop` is asked for, from any thread, the connection is
  // closed at once (while connecting, writing or waiting too) and the outcome says `stopped`.
  // Throws ModelError as complete() does, with STREAM_CUT_OFF when the connection breaks off in
  // the middle of the stream. Safe from several threads.
  StreamOutcome stream(std::size_t length, const BodyWriter& write_body,
                       const StreamReceiver& receive, const StopSignal& stop) const;

  const std::string& base_url() const { return m_settings.base_url; }
  // The model the next request asks for.
  std::string model() const { return m_choice->model(); }

 private:
  // One exchange with <base>/chat/completions: its request, the reading of its reply within the
  // limits and the text of its failure (see the .cpp).
  class Exchange;

  ServerSettings m_settings;
  std::shared_ptr<const ModelChoice> m_choice;
  std::string m_origin;         // scheme://host:port
  std::string m_path;           // base path + "/chat/completions"
  std::string m_authorization;  // the Authorization header's value
};

// Parses a reply body or a streamed event's data as the model server's JSON: nesting deeper than
// MAX_REPLY_DEPTH and more than MAX_REPLY_VALUES values throw ModelError (`what`, e.g. "reply",
// names it in the text); text cut in the middle of a UTF-8 character and unpaired UTF-16
// surrogate escapes (`\ud83d` alone) are read as U+FFFD. A body that is not JSON is returned
// as a discarded value.
text::Json parse_model_json(const std::string& body, std::string_view what);

// Throws ModelError when `count` tool calls are more than MAX_TOOL_CALLS_IN_REPLY.
void check_tool_call_count(std::size_t count);

// The top-level `usage` object of a reply or of a streamed chunk (prompt_tokens,
// completion_tokens, ...); null when there is none or it is not an object.
text::Json usage_of(const text::Json& reply);

}  // namespace model
