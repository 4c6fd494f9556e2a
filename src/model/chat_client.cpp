#include "model/chat_client.h"

#include "model/model_connection.h"
#include "model/model_errors.h"
#include "model/model_request.h"
#include "model/reply_facts.h"
#include "text/ascii.h"
#include "text/utf8.h"

#include <httplib.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

namespace model {

namespace {

std::string describe_transport_error(httplib::Error error, const std::string& base_url) {
  switch (error) {
    case httplib::Error::Connection:
      return std::string(UNREACHABLE_PREFIX) + " at " + base_url +
             " (connection refused: is a model server running there?)";
    case httplib::Error::ConnectionTimeout:
      return std::string(UNREACHABLE_PREFIX) + " at " + base_url + " (connection timed out)";
    case httplib::Error::Read:
      return "the model server at " + base_url +
             " did not answer in time or closed the connection before finishing its reply";
    case httplib::Error::Write:
      return "the model server at " + base_url +
             " closed the connection while receiving the "
             "request";
    case httplib::Error::Canceled:
      return "the model server at " + base_url + " sent a reply larger than the limit";
    default:
      return "cannot talk to the model server at " + base_url + " (" + httplib::to_string(error) +
             ")";
  }
}

std::string describe_duration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// True when the reply's Content-Length announces more than `limit` bytes; a length that does
// not parse is left to httplib, which refuses it.
bool declares_more_than(const httplib::Response& head, std::size_t limit) {
  const std::string declared = head.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, error] =
      std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (error == std::errc::result_out_of_range) {
    return true;
  }
  return error == std::errc() && end == declared.data() + declared.size() && length > limit;
}

// Grows `body` to hold `needed` bytes along the capacities limit/2^k, so that the last growth
// holds at most half the limit and the limit at once, not the two limits' worth that plain
// doubling past the limit would.
void reserve_within(std::string& body, std::size_t needed, std::size_t limit) {
  constexpr std::size_t SMALLEST = 64U * 1024U;
  if (needed <= body.capacity()) {
    return;
  }
  std::size_t capacity = limit;
  while (capacity / 2 >= needed && capacity / 2 >= SMALLEST) {
    capacity /= 2;
  }
  body.reserve(capacity);
}

// Why the client itself ended an exchange.
enum class Refusal { None, Encoded, TooLarge };

// Thrown by an exchange the stop ended, caught by stream().
struct ExchangeStopped {};

// Ends an exchange that outlives its deadline: from a thread of its own it shuts the client's
// socket, which makes a waiting connect, read or write fail at once. A socket not yet open is
// out of reach, so the shutdown is repeated until the exchange gives up.
// A stop asked for on `stop` ends the exchange the same way, at once.
class ExchangeDeadline {
 public:
  ExchangeDeadline(httplib::Client& http, std::chrono::milliseconds limit, const StopSignal& stop)
      : m_stop(stop), m_thread([this, &http, limit] { watch(http, limit); }) {
    m_stop_callback = m_stop.add_callback([this] {
      {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
      }
      m_done_cv.notify_all();
    });
  }
  ~ExchangeDeadline() {
    m_stop.remove_callback(m_stop_callback);
    {
      const std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_done_cv.notify_all();
    m_thread.join();
  }
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  bool expired() {
    const std::lock_guard lock(m_mutex);
    return m_expired;
  }
  bool stopped() {
    const std::lock_guard lock(m_mutex);
    return m_stopped;
  }

 private:
  void watch(httplib::Client& http, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    if (m_done_cv.wait_for(lock, limit, [this] { return m_done || m_stopped; }) && m_done) {
      return;
    }
    m_expired = !m_stopped;
    do {
      lock.unlock();
      http.stop();
      lock.lock();
    } while (!m_done_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_done; }));
  }

  // State below is protected by m_mutex.
  std::mutex m_mutex;
  std::condition_variable m_done_cv;
  bool m_done = false;
  bool m_expired = false;
  bool m_stopped = false;
  const StopSignal& m_stop;
  std::size_t m_stop_callback = 0;
  // Last: it starts once the state above exists.
  std::thread m_thread;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The UTF-16 unit of the escape `\uXXXX` at `at` (where the backslash is), or -1.
long escaped_unit(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') {
    return -1;
  }
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(json[i])) {
      return -1;
    }
    const char c = json[i];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

// Replaces every unpaired surrogate escape (\uD800-\uDFFF without its other half) by \ufffd,
// which has the same length. Some servers escape non-ASCII text and cut an emoji between its two
// halves, as others cut a UTF-8 character.
bool repair_surrogate_escapes(std::string& json) {
  constexpr std::string_view REPLACEMENT = "\\ufffd";
  bool repaired = false;
  for (std::size_t at = json.find('\\'); at != std::string::npos; at = json.find('\\', at)) {
    const long unit = escaped_unit(json, at);
    if (unit < 0xD800 || unit > 0xDFFF) {
      at += 2;  // another escape, a backslash escaped included
      continue;
    }
    if (unit <= 0xDBFF) {
      const long next = escaped_unit(json, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 12;
        continue;
      }
    }
    json.replace(at, REPLACEMENT.size(), REPLACEMENT);
    repaired = true;
    at += REPLACEMENT.size();
  }
  return repaired;
}

// Thrown from the parser's callback once a text holds too many values.
struct TooManyValues {};

text::Json parse_counted(const std::string& body) {
  std::size_t values = 0;
  const text::Json::parser_callback_t count = [&values](int, text::Json::parse_event_t event,
                                                        text::Json&) {
    if (event == text::Json::parse_event_t::value ||
        event == text::Json::parse_event_t::object_start ||
        event == text::Json::parse_event_t::array_start) {
      if (++values > MAX_REPLY_VALUES) {
        throw TooManyValues();
      }
    }
    return true;
  };
  return text::Json::parse(body, count, false);
}

}  // namespace

text::Json parse_model_json(const std::string& body, std::string_view what) {
  if (text::nesting_depth(body, MAX_REPLY_DEPTH) > MAX_REPLY_DEPTH) {
    throw ModelError(std::string(what) + " nested too deeply (more than " +
                     std::to_string(MAX_REPLY_DEPTH) + " levels)");
  }
  try {
    text::Json parsed = parse_counted(body);
    if (!parsed.is_discarded()) {
      return parsed;
    }
    // Some servers cut a character in half, as raw bytes or as escaped UTF-16; keep the text
    // readable. Repaired only once parsing failed: a sound reply is never copied.
    const bool valid = text::is_valid_utf8(body);
    std::string repaired = valid ? body : text::repair_utf8(body);
    if (repair_surrogate_escapes(repaired) || !valid) {
      return parse_counted(repaired);
    }
    return parsed;
  } catch (const TooManyValues&) {
    throw ModelError(std::string(what) + " made of more than " + std::to_string(MAX_REPLY_VALUES) +
                     " JSON values");
  }
}

void check_tool_call_count(std::size_t count) {
  if (count > MAX_TOOL_CALLS_IN_REPLY) {
    throw ModelError("the model server's reply asks for more than " +
                     std::to_string(MAX_TOOL_CALLS_IN_REPLY) +
                     " tool calls at once (it is asked for one at a time)");
  }
}

namespace {

text::Json parse_reply(const std::string& body) {
  text::Json reply = parse_model_json(body, "the model server's reply is");
  if (reply.is_discarded()) {
    throw ModelError("the model server's reply is not JSON: " + reply_excerpt(body));
  }
  return reply;
}

}  // namespace

text::Json usage_of(const text::Json& reply) {
  if (!reply.is_object()) {
    return nullptr;
  }
  const auto usage = reply.find("usage");
  return usage != reply.end() && usage->is_object() ? *usage : text::Json();
}

namespace {

// Moved out, not copied: a reply may be hundreds of megabytes.
text::Json first_message(text::Json reply) {
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty()) {
    throw ModelError("the model server's reply has no choices");
  }
  text::Json& choice = reply["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    throw ModelError("the model server's reply has no message in its first choice");
  }
  return std::move(choice["message"]);
}

// A reply read whole: its message, its usage and its finish reason.
struct PlainReply {
  text::Json message;
  text::Json usage;
  text::Json finish_reason;
};

PlainReply read_plain_reply(std::string body) {
  text::Json reply = parse_reply(body);
  body = std::string();
  PlainReply plain;
  plain.usage = usage_of(reply);
  plain.finish_reason = finish_reason_of(reply);
  plain.message = first_message(std::move(reply));
  return plain;
}

bool is_success(int status) {
  return status >= 200 && status < 300;
}

// How the sending of one request ended.
struct Sent {
  bool answered = false;
  bool expired = false;  // the exchange's deadline passed
  bool stopped = false;  // the stop was asked for
  httplib::Error error = httplib::Error::Success;
};

}  // namespace

// One exchange. The request is set up from the client's endpoint; the reply's head and body are
// read within the reply limit as they arrive: kept whole, or, for a streamed exchange with a
// sound event-stream reply, handed piece by piece to the receiver.
class ChatClient::Exchange {
 public:
  Exchange(const ChatClient& client, ReplyMode mode, const StreamReceiver& receive)
      : m_client(client), m_mode(mode), m_receive(receive) {}

  // Posts the body and waits for the whole reply, within the exchange's deadline, which a stop
  // on `stop` cuts short. Returns the reply's status. Throws what the receiver threw,
  // ExchangeStopped after a stop, or ModelError with failure_text() when no reply came.
  int run(std::size_t length, const BodyWriter& write_body, const StopSignal& stop) {
    const ServerSettings& settings = m_client.m_settings;
    // A fresh connection per exchange: one httplib client object lets one request through at a
    // time, and turns of different sessions must not wait for each other.
    httplib::Client http =
        bounded_client(m_client.m_origin, {settings.connect_timeout, settings.read_timeout});
    httplib::Request request = set_up(length, write_body);
    httplib::Response response;
    Sent sent;
    {
      ExchangeDeadline deadline(http, settings.exchange_timeout, stop);
      sent.answered = http.send(request, response, sent.error);
      sent.expired = deadline.expired();
      sent.stopped = deadline.stopped();
    }
    if (m_receiver_error) {
      std::rethrow_exception(m_receiver_error);
    }
    if (sent.stopped) {
      throw ExchangeStopped();
    }
    if (!sent.answered) {
      throw ModelError(failure_text(sent));
    }
    return response.status;
  }

  // Whether the reply went to the receiver as events.
  bool streamed() const { return m_events; }
  // The reply's body, unless it went to the receiver.
  std::string take_body() { return std::move(m_body); }

 private:
  httplib::Request set_up(std::size_t length, const BodyWriter& write_body) {
    httplib::Request request;
    request.method = "POST";
    request.path = m_client.m_path;
    request.headers = {
        {"Authorization", m_client.m_authorization},
        {"Accept", m_mode == ReplyMode::Streamed ? "text/event-stream, application/json"
                                                 : "application/json"},
        {"Accept-Encoding", "identity"},
        {"Content-Type", "application/json"}};
    request.content_length_ = length;
    request.content_provider_ = [&write_body](std::size_t offset, std::size_t,
                                              httplib::DataSink& sink) {
      // The whole body goes out in the first call; httplib asks again only after a shorter
      // write.
      return offset == 0 && write_body([&sink](std::string_view piece) {
               return sink.write(piece.data(), piece.size());
             });
    };
    request.response_handler = [this](const httplib::Response& head) { return take_head(head); };
    request.content_receiver = [this](const char* data, std::size_t size, std::uint64_t,
                                      std::uint64_t) { return take_piece(data, size); };
    return request;
  }

  bool take_head(const httplib::Response& head) {
    if (is_encoded(head)) {
      m_encoding = head.get_header_value("Content-Encoding");
      m_refusal = Refusal::Encoded;
      return false;
    }
    if (declares_more_than(head, m_client.m_settings.max_reply_bytes)) {
      m_refusal = Refusal::TooLarge;
      return false;
    }
    // Only a sound status with an event-stream body is read as events; anything else (an
    // error page, a server that ignores "stream") is read whole.
    m_events = m_mode == ReplyMode::Streamed && is_success(head.status) &&
               text::ascii_lower(head.get_header_value("Content-Type")).find("text/event-stream") !=
                   std::string::npos;
    return true;
  }

  // Counted while it arrives: an endless body is cut off at the limit, not after it is read.
  bool take_piece(const char* data, std::size_t size) {
    const std::size_t limit = m_client.m_settings.max_reply_bytes;
    if (size > limit - m_received) {
      m_refusal = Refusal::TooLarge;
      return false;
    }
    m_received += size;
    if (!m_events) {
      reserve_within(m_body, m_body.size() + size, limit);
      m_body.append(data, size);
      return true;
    }
    try {
      m_receive(std::string_view(data, size));
    } catch (...) {
      m_receiver_error = std::current_exception();
      return false;
    }
    return true;
  }

  // Why an exchange that got no whole reply failed, for the user.
  std::string failure_text(const Sent& sent) const {
    const ServerSettings& settings = m_client.m_settings;
    if (m_refusal == Refusal::Encoded) {
      return "the model server sent a compressed reply (Content-Encoding: " +
             reply_excerpt(m_encoding) + "); only plain JSON is accepted";
    }
    if (m_refusal == Refusal::TooLarge) {
      return "the model server's reply is larger than the limit of " +
             std::to_string(settings.max_reply_bytes) + " bytes";
    }
    if (sent.expired) {
      return "the model server at " + settings.base_url + " did not finish its reply within " +
             describe_duration(settings.exchange_timeout);
    }
    if (m_events) {
      return STREAM_CUT_OFF;
    }
    return describe_transport_error(sent.error, settings.base_url);
  }

  const ChatClient& m_client;
  ReplyMode m_mode;
  const StreamReceiver& m_receive;  // called only for a streamed exchange
  Refusal m_refusal = Refusal::None;
  std::string m_encoding;  // the refused Content-Encoding
  bool m_events = false;   // the reply is read as events
  std::size_t m_received = 0;
  std::string m_body;
  std::exception_ptr m_receiver_error;
};

ChatClient::ChatClient(ServerSettings settings, std::shared_ptr<const ModelChoice> choice)
    : m_settings(std::move(settings)),
      m_choice(choice != nullptr ? std::move(choice)
                                 : std::make_shared<const ModelChoice>(m_settings.model)),
      m_authorization(bearer_authorization(m_settings.api_key)) {
  BaseUrl base = split_base_url(m_settings.base_url);
  m_origin = std::move(base.origin);
  m_path = std::move(base.path) + "/chat/completions";
}

text::Json ChatClient::complete(const std::string& request_body, text::Json* usage) const {
  return complete(
      request_body.size(),
      [&request_body](const std::function<bool(std::string_view)>& sink) {
        return sink(request_body);
      },
      usage);
}

text::Json ChatClient::complete(std::size_t length, const BodyWriter& write_body,
                                text::Json* usage) const {
  const StopSignal never_stopped;
  const StreamReceiver no_events;
  Exchange exchange(*this, ReplyMode::Whole, no_events);
  const int status = exchange.run(length, write_body, never_stopped);
  if (!is_success(status)) {
    throw ModelError(describe_error_reply(status, exchange.take_body()));
  }
  PlainReply reply = read_plain_reply(exchange.take_body());
  if (usage != nullptr) {
    *usage = std::move(reply.usage);
  }
  return std::move(reply.message);
}

StreamOutcome ChatClient::stream(std::size_t length, const BodyWriter& write_body,
                                 const StreamReceiver& receive, const StopSignal& stop) const {
  StreamOutcome outcome;
  Exchange exchange(*this, ReplyMode::Streamed, receive);
  try {
    outcome.status = exchange.run(length, write_body, stop);
  } catch (const ExchangeStopped&) {
    outcome.stopped = true;
    outcome.streamed = exchange.streamed();
    return outcome;
  }
  outcome.streamed = exchange.streamed();
  if (!is_success(outcome.status)) {
    throw ModelError(describe_error_reply(outcome.status, exchange.take_body()));
  }
  if (!outcome.streamed) {
    PlainReply reply = read_plain_reply(exchange.take_body());
    outcome.message = std::move(reply.message);
    outcome.usage = std::move(reply.usage);
    outcome.finish_reason = std::move(reply.finish_reason);
  }
  return outcome;
}

}  // namespace model
