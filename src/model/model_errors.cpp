#include "model/model_errors.h"

#include "text/ascii.h"
#include "text/json.h"
#include "text/utf8.h"

#include <array>
#include <charconv>
#include <optional>

namespace tool_execution {

namespace {

constexpr std::size_t ERROR_EXCERPT = 300;

// The error's own message and kind, from {"error": {"message", "type", "code"}} or
// {"error": "..."}.
struct ErrorReply {
  std::optional<std::string> message;
  std::string kind;  // type and code, space-separated
  std::optional<long long> window;
};

std::optional<std::string> text_of(const text::Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

ErrorReply read_error(std::string_view body) {
  ErrorReply reply;
  const text::Json parsed = text::Json::parse(body, nullptr, false);
  if (!parsed.is_object()) {
    return reply;
  }
  const auto error = parsed.find("error");
  if (error == parsed.end()) {
    // vLLM's own form: {"object": "error", "message", "type", "code"}.
    if (text_of(parsed, "object") == "error") {
      reply.message = text_of(parsed, "message");
    }
    return reply;
  }
  if (error->is_string()) {
    reply.message = error->get<std::string>();
    return reply;
  }
  if (!error->is_object()) {
    return reply;
  }
  reply.message = text_of(*error, "message");
  reply.kind = text_of(*error, "type").value_or("") + " " + text_of(*error, "code").value_or("");
  // llama.cpp names the per-slot window it refused the prompt for.
  const auto n_ctx = error->find("n_ctx");
  if (n_ctx != error->end() && n_ctx->is_number_integer() && n_ctx->get<long long>() > 0) {
    reply.window = n_ctx->get<long long>();
  }
  return reply;
}

// The first number after `phrase` in `message` ("maximum context length is 4096 tokens",
// "context length of 4096 tokens"), when a positive one follows within a few words.
std::optional<long long> number_after(std::string_view message, std::string_view phrase) {
  const std::size_t at = message.find(phrase);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t pos = at + phrase.size();
  const std::size_t stop = std::min(message.size(), pos + 8);
  while (pos < stop && !text::is_ascii_digit(message[pos])) {
    ++pos;
  }
  long long value = 0;
  const auto [end, error] =
      std::from_chars(message.data() + pos, message.data() + message.size(), value);
  if (error != std::errc() || end == message.data() + pos || value <= 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string reply_excerpt(std::string_view body) {
  std::string text = text::repair_utf8(body.substr(0, ERROR_EXCERPT));
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  return body.size() > ERROR_EXCERPT ? text + "..." : text;
}

bool is_context_overflow(std::string_view body) {
  const ErrorReply error = read_error(body);
  if (error.kind.find("exceed_context_size_error") != std::string::npos ||
      error.kind.find("context_length_exceeded") != std::string::npos) {
    return true;
  }
  // The servers' wordings: llama.cpp "exceeds the available context size", vLLM "maximum
  // context length", LM Studio "context length of 4096 tokens, which is not enough", Ollama
  // "the input length exceeds the context length".
  const std::string message = text::ascii_lower(error.message.value_or(std::string(body)));
  static constexpr std::array<std::string_view, 3> PHRASES = {"context size", "context length",
                                                              "context window"};
  for (const std::string_view phrase : PHRASES) {
    if (message.find(phrase) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string describe_error_reply(int status, std::string_view body) {
  const ErrorReply error = read_error(body);
  const std::string detail = error.message.value_or(reply_excerpt(body));
  const std::string answered = "the model server answered " + std::to_string(status) + ": ";
  if (!is_context_overflow(body)) {
    return answered + detail;
  }
  std::optional<long long> window = error.window;
  const std::string lower = text::ascii_lower(detail);
  for (const std::string_view phrase : {"context length is", "context length of"}) {
    if (!window) {
      window = number_after(lower, phrase);
    }
  }
  std::string description(CONTEXT_OVERFLOW_PREFIX);
  if (window) {
    description += " of " + std::to_string(*window) + " tokens";
  }
  return description + " (" + answered + detail + ")";
}

}  // namespace tool_execution
