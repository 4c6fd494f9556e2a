#include "model/token_count.h"

#include "model/model_connection.h"
#include "text/json.h"

#include <httplib.h>

namespace model {

namespace {

// A tokens list takes a few bytes a token, and a token is at least one byte of text: anything
// longer than this is not the answer to a text of at most MAX_COUNTED_TEXT_BYTES.
constexpr std::size_t REPLY_BYTES_PER_TEXT_BYTE = 12;

// llama.cpp's tokenizer, at the server's root.
constexpr const char* TOKENIZE_PATH = "/tokenize";

}  // namespace

TokenCounter::TokenCounter(const ServerSettings& server, std::shared_ptr<const ModelChoice> choice)
    : m_choice(choice != nullptr ? std::move(choice)
                                 : std::make_shared<const ModelChoice>(server.model)),
      m_authorization(bearer_authorization(server.api_key)),
      m_timeout(server.token_count_timeout) {
  const BaseUrl base = split_base_url(server.base_url);
  m_origin = base.origin;
  m_asks = root_routes_apply(base);
  m_sends_key = sends_key_to(TOKENIZE_PATH, base);
}

std::optional<std::size_t> TokenCounter::count(std::string_view text) const {
  if (!m_asks || text.size() > MAX_COUNTED_TEXT_BYTES) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + m_timeout;
  httplib::Client http = bounded_client(m_origin, {m_timeout, m_timeout});
  httplib::Headers headers = {{"Accept", "application/json"}, {"Accept-Encoding", "identity"}};
  if (m_sends_key) {
    headers.emplace("Authorization", m_authorization);
  }
  const std::size_t limit = 64U + text.size() * REPLY_BYTES_PER_TEXT_BYTE;
  std::string body;
  // Checked as the reply arrives, so a server that trickles it cannot hold the preview.
  const auto receive = [&](const char* data, std::size_t size) {
    if (size > limit - std::min(limit, body.size()) ||
        std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    body.append(data, size);
    return true;
  };
  httplib::Request request;
  request.method = "POST";
  request.path = TOKENIZE_PATH;
  request.headers = std::move(headers);
  request.set_header("Content-Type", "application/json");
  request.body = text::dump_json(text::Json{{"content", text}, {"model", m_choice->model()}});
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    return receive(data, size);
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  if (!http.send(request, response, error) || response.status != 200) {
    return std::nullopt;
  }
  const text::Json reply = text::Json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("tokens") || !reply["tokens"].is_array()) {
    return std::nullopt;
  }
  return reply["tokens"].size();
}

}  // namespace model
