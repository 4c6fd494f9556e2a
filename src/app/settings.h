#pragma once

// The program's settings from its environment: which model server it talks to, the model it
// asks for and the key it sends. Read once at start-up.

#include "app/run_config.h"

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app {

// The variables read, by the conventions of OpenAI-compatible clients where there is one.
inline constexpr const char* BASE_URL_SETTING = "OPENAI_BASE_URL";
inline constexpr const char* MODEL_SETTING = "STUDY_ASSISTANT_MODEL";
inline constexpr const char* API_KEY_SETTING = "OPENAI_API_KEY";
// Where the model server is when OPENAI_BASE_URL is unset or empty.
inline constexpr const char* DEFAULT_BASE_URL = "http://127.0.0.1:1234/v1";

// A setting that cannot be used; what() is one line naming the variable and what is wrong.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks a variable up: its value, or nullptr when it is unset (std::getenv fits).
using EnvironmentLookup = std::function<const char*(const char*)>;

struct ModelSettings {
  std::string base_url;  // scheme://host[:port][/path], without a trailing '/'
  std::string model;
  std::string api_key;  // empty: the client sends its placeholder
};

// Reads the three settings; an unset or empty variable takes its default (DEFAULT_BASE_URL,
// model::MODEL, no key). The base URL must be http:// or https://, a host name, IPv4
// address or bracketed IPv6 address, an optional port from 1 to 65535 and an optional path,
// with no user name, query, fragment, spaces or control characters; the model name must be
// UTF-8 without control characters. Throws SettingsError otherwise. Safe from any thread as long as
// `lookup` is.
ModelSettings read_model_settings(const EnvironmentLookup& lookup);

// Fills the model fields of `config` from read_model_settings. Returns false after writing the
// error as one line to `error_out`.
bool apply_model_settings(RunConfig& config, const EnvironmentLookup& lookup,
                          std::ostream& error_out);

}  // namespace app
