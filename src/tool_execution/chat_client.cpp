/*
 * Sends one chat-completion request to an OpenAI-style model server over HTTP and returns the
 * message of the reply's first choice. The constructor splits the base URL once into an origin and
 * a request path, and puts a placeholder key in place of an empty one. Each `complete` call opens
 * its own httplib client and streams the body through a caller's writer. It then checks, in this
 * order, transport failure, HTTP status, reply size, and the reply's nesting depth, JSON syntax
 * and shape. Every failure becomes a ModelError that names the server address or quotes a short,
 * repaired excerpt of the reply.
 */
#include "tool_execution/chat_client.h"

#include "text/utf8.h"

#include <httplib.h>

namespace tool_execution {

namespace {

// Bytes of a reply body quoted in error texts; a longer body is cut here and marked with "...".
constexpr std::size_t ERROR_EXCERPT = 300;

// Splits "http://host:port/path" into the origin and the path.
void split_base_url(const std::string& base_url, std::string& origin, std::string& path) {
  const std::size_t scheme_end = base_url.find("://");
  const std::size_t path_start =
      base_url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  origin = base_url.substr(0, path_start);
  path = path_start == std::string::npos ? "" : base_url.substr(path_start);
  // Trailing slashes are dropped so the suffix never follows a doubled slash; a URL with no path
  // at all gives just "/chat/completions".
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  path += "/chat/completions";
}

// Replaces every malformed UTF-8 sequence by U+FFFD.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t cp = text::decode_code_point(bytes, pos);
    // decode_code_point moves pos past one sequence. A result of U+FFFD is replaced only when its
    // bytes are malformed, so a properly encoded U+FFFD is copied unchanged.
    if (cp == 0xFFFD && !text::is_valid_utf8(bytes.substr(start, pos - start))) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, pos - start));
    }
  }
  return out;
}

std::string excerpt(std::string_view body) {
  // A 300-byte cut can split a multi-byte character; the repair turns that broken tail into
  // U+FFFD. Tabs and line breaks become spaces so the excerpt stays on one line of the error text.
  std::string text = repair_utf8(body.substr(0, ERROR_EXCERPT));
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  return body.size() > ERROR_EXCERPT ? text + "..." : text;
}

std::string describe_transport_error(httplib::Error error, const std::string& base_url) {
  switch (error) {
    case httplib::Error::Connection:
      return "cannot reach the model server at " + base_url +
             " (connection refused: is a model server running there?)";
    case httplib::Error::ConnectionTimeout:
      return "cannot reach the model server at " + base_url + " (connection timed out)";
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

std::string describe_status(int status, const std::string& body) {
  std::string detail = excerpt(body);
  // Parsing without exceptions gives a discarded value for a non-JSON body, and then the excerpt
  // stays the detail. Example: status 404 with {"error":{"message":"no model"}} gives "the model
  // server answered 404: no model".
  const text::Json parsed = text::Json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto error = parsed.find("error");
    if (error != parsed.end()) {
      if (error->is_object() && error->contains("message") && (*error)["message"].is_string()) {
        detail = (*error)["message"].get<std::string>();
      } else if (error->is_string()) {
        detail = error->get<std::string>();
      }
    }
  }
  return "the model server answered " + std::to_string(status) + ": " + detail;
}

text::Json parse_reply(const std::string& body) {
  // The depth is measured on the raw text before any parse, so an over-nested reply is refused
  // before it is built.
  if (text::nesting_depth(body, MAX_REPLY_DEPTH) > MAX_REPLY_DEPTH) {
    throw ModelError("the model server's reply is nested too deeply (more than " +
                     std::to_string(MAX_REPLY_DEPTH) + " levels)");
  }
  text::Json reply = text::Json::parse(body, nullptr, false);
  // The repaired retry runs only when the body both fails to parse and is invalid UTF-8. A
  // valid-UTF-8 body that fails is reported with its excerpt.
  if (reply.is_discarded() && !text::is_valid_utf8(body)) {
    // Some servers cut a multi-byte character in half; keep the reply readable.
    reply = text::Json::parse(repair_utf8(body), nullptr, false);
  }
  if (reply.is_discarded()) {
    throw ModelError("the model server's reply is not JSON: " + excerpt(body));
  }
  return reply;
}

// Any choice after the first is ignored. The returned message is a copy of the element inside the
// reply.
text::Json first_message(const text::Json& reply) {
  if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() ||
      reply["choices"].empty()) {
    throw ModelError("the model server's reply has no choices");
  }
  const text::Json& choice = reply["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    throw ModelError("the model server's reply has no message in its first choice");
  }
  return choice["message"];
}

}  // namespace

// An empty key becomes PLACEHOLDER_API_KEY, so the Bearer header is sent on every request. The URL
// is split once here, and every exchange reuses m_origin and m_path.
ChatClient::ChatClient(ChatClientSettings settings) : m_settings(std::move(settings)) {
  if (m_settings.api_key.empty()) {
    m_settings.api_key = PLACEHOLDER_API_KEY;
  }
  split_base_url(m_settings.base_url, m_origin, m_path);
}

text::Json ChatClient::complete(const std::string& request_body) const {
  // Wraps a ready body as a writer that hands it to the sink in one piece. Its size is passed as
  // the length, which must equal the bytes written.
  return complete(request_body.size(),
                  [&request_body](const std::function<bool(std::string_view)>& sink) {
                    return sink(request_body);
                  });
}

text::Json ChatClient::complete(std::size_t length, const BodyWriter& write_body) const {
  // A fresh connection per exchange: one httplib client object lets one request through at a
  // time, and turns of different sessions must not wait for each other.
  httplib::Client http(m_origin);
  http.set_connection_timeout(m_settings.connect_timeout);
  http.set_read_timeout(m_settings.read_timeout);
  // The write timeout reuses read_timeout; connect_timeout is used only for opening the
  // connection.
  http.set_write_timeout(m_settings.read_timeout);
  http.set_keep_alive(false);
  // The head and the body go out in separate writes: without this the body waits for an ACK.
  http.set_tcp_nodelay(true);
  const httplib::Headers headers{{"Authorization", "Bearer " + m_settings.api_key},
                                 {"Accept", "application/json"}};
  auto result = http.Post(
      m_path, headers, length,
      [&write_body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        // The whole body goes out in the first call; httplib asks again only after a shorter
        // write.
        return offset == 0 && write_body([&sink](std::string_view piece) {
                 return sink.write(piece.data(), piece.size());
               });
      },
      "application/json");
  // A transport error means no response at all, so status and body are read only after this check.
  if (!result) {
    throw ModelError(describe_transport_error(result.error(), m_settings.base_url));
  }
  if (result->status < 200 || result->status >= 300) {
    throw ModelError(describe_status(result->status, result->body));
  }
  // The size is checked after the whole body has arrived and after the status check, so an
  // oversized error body is still described by its status.
  if (result->body.size() > m_settings.max_reply_bytes) {
    throw ModelError("the model server's reply is too large (" +
                     std::to_string(result->body.size()) + " bytes)");
  }
  return first_message(parse_reply(result->body));
}

}  // namespace tool_execution
