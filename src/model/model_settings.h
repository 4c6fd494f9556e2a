#pragma once

// Which model server the program talks to and how: the model it asks for, the key it sends and
// the limits of every request to the server. The first three come from the environment, read
// and checked once at start-up; the run configuration holds the whole.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace model {

// The variables read, by the conventions of OpenAI-compatible clients where there is one.
inline constexpr const char* BASE_URL_SETTING = "OPENAI_BASE_URL";
inline constexpr const char* MODEL_SETTING = "STUDY_ASSISTANT_MODEL";
inline constexpr const char* API_KEY_SETTING = "OPENAI_API_KEY";
// Where the model server is when OPENAI_BASE_URL is unset or empty.
inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:1234/v1";
// The model asked for when STUDY_ASSISTANT_MODEL is unset or empty.
inline constexpr const char* MODEL = "nvidia/nemotron-3-nano-4b";
// Sent when no API key is set.
inline constexpr const char* PLACEHOLDER_API_KEY = "qz-vortex";

// The defaults of the chat exchanges' limits below.
inline constexpr std::chrono::milliseconds DEFAULT_CONNECT_TIMEOUT{std::chrono::seconds(5)};
// A small model on a laptop CPU may think for minutes before its first byte.
inline constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds DEFAULT_EXCHANGE_TIMEOUT{std::chrono::minutes(15)};
// A 4B model at 50 tokens a second writes well under 1 MB in the 15 minutes of an exchange.
inline constexpr std::size_t DEFAULT_MAX_REPLY_BYTES = 16U * 1024U * 1024U;

// How GET /api/model looks at the model server (see ModelDiscovery).
struct DiscoveryLimits {
  // The longest report() waits for a fresh look; past it, the last one is reported.
  std::chrono::milliseconds answer_within{800};
  // A look this recent is reported as it is, without asking the server again.
  std::chrono::milliseconds fresh_for{std::chrono::seconds(4)};
  // Each request of a look: connecting, and waiting for the next byte.
  std::chrono::milliseconds connect_timeout{400};
  std::chrono::milliseconds read_timeout{std::chrono::seconds(2)};
  // A reply larger than this (as received) counts as no answer.
  std::size_t max_reply_bytes = 256U * 1024U;
};

// The model server, the model and the key, and the limits of the chat client, the look at the
// server and the token count; each of them takes what it needs from here.
struct ServerSettings {
  // scheme://host[:port][/path], without a trailing '/'; chat requests go to
  // base_url + "/chat/completions".
  std::string base_url = DEFAULT_BASE_URL;
  // The model every request asks for.
  std::string model = MODEL;
  // The bearer token; empty: PLACEHOLDER_API_KEY is sent (see bearer_authorization).
  std::string api_key{};
  // A chat exchange's longest wait for its connection to open.
  std::chrono::milliseconds connect_timeout = DEFAULT_CONNECT_TIMEOUT;
  // The longest wait for the next byte of a reply (or the next write of the request).
  std::chrono::milliseconds read_timeout = DEFAULT_READ_TIMEOUT;
  // The longest one whole exchange may take, from connecting to the last byte of the reply,
  // however steadily the server trickles.
  std::chrono::milliseconds exchange_timeout = DEFAULT_EXCHANGE_TIMEOUT;
  // Replies (the body, as received) larger than this are refused once the limit is passed,
  // before more is read.
  std::size_t max_reply_bytes = DEFAULT_MAX_REPLY_BYTES;
  // The look at what the server serves.
  DiscoveryLimits discovery{};
  // The longest a count of tokens may take, connecting included; past it the caller estimates.
  std::chrono::milliseconds token_count_timeout{std::chrono::seconds(2)};
};

// The model every request asks for: the settings' model at start, changed by the page's choice
// (POST /api/model) until the program stops. Each choice counts, so that a look at the server
// can tell whether it was taken for the model asked for now. Safe from any thread.
class ModelChoice {
 public:
  explicit ModelChoice(std::string model);

  struct Current {
    std::string model;
    unsigned long choices = 0;  // how many times a model was chosen since start
  };
  Current current() const;
  std::string model() const;
  // From now on every request asks for `model` (is_model_name).
  void choose(std::string model);

 private:
  mutable std::mutex m_mutex;
  std::string m_model;          // protected by m_mutex
  unsigned long m_choices = 0;  // protected by m_mutex
};

// Whether `model` can name a model: a text in UTF-8 that is not empty and holds no control
// characters or line breaks (the rule for MODEL_SETTING too). Pure; safe from any thread.
bool is_model_name(std::string_view model);

// A setting that cannot be used; what() is one line naming the variable and what is wrong.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks a variable up: its value, or nullptr when it is unset (std::getenv fits).
using EnvironmentLookup = std::function<const char*(const char*)>;

// Returns `settings` with the base URL, the model and the key read from the environment; an
// unset or empty variable takes its default (DEFAULT_BASE_URL, MODEL, no key). The base URL
// must be http:// or https://, a host name, IPv4 address or bracketed IPv6 address, an optional
// port from 1 to 65535 and an optional path, with no user name, query, fragment, spaces or
// control characters; the model name must be UTF-8 without control characters. Throws
// SettingsError otherwise. Safe from any thread as long as `lookup` is.
ServerSettings read_model_settings(const EnvironmentLookup& lookup, ServerSettings settings = {});

}  // namespace model
