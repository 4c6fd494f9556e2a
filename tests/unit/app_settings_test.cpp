// The settings read from the environment: defaults, accepted values and the one-line errors.

#include "app/settings.h"
#include "model/model_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

namespace {

using Environment = std::map<std::string, std::string>;

model::EnvironmentLookup lookup_in(const Environment& environment) {
  return [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
}

// An empty variable counts the same as an unset one.
TEST(Settings, UnsetOrEmptyVariablesTakeTheDefaults) {
  for (const Environment& environment :
       {Environment{}, Environment{{"OPENAI_BASE_URL", ""}, {"STUDY_ASSISTANT_MODEL", ""}}}) {
    const model::ServerSettings settings = model::read_model_settings(lookup_in(environment));
    EXPECT_EQ(settings.base_url, "http://127.0.0.1:1234/v1");
    EXPECT_EQ(settings.model, model::MODEL);
    EXPECT_EQ(settings.model, "nvidia/nemotron-3-nano-4b");
    EXPECT_EQ(settings.api_key, "");
  }
}

// One trailing slash is dropped. The scheme's case, https, a path below /v1 and a bracketed IPv6
// host are all kept as they are.
TEST(Settings, UsableBaseUrlsAreKeptWithoutTheirTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:11434/v1", "http://localhost:11434/v1"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"HTTP://Studio.local:1234/api/v1", "HTTP://Studio.local:1234/api/v1"},
      {"https://models.example.org/v1", "https://models.example.org/v1"},
      {"http://[::1]:1234/v1", "http://[::1]:1234/v1"},
  };
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE(given);
    const Environment environment{{"OPENAI_BASE_URL", given},
                                  {"STUDY_ASSISTANT_MODEL", "qwen3:4b"},
                                  {"OPENAI_API_KEY", "sk-1"}};
    const model::ServerSettings settings = model::read_model_settings(lookup_in(environment));
    EXPECT_EQ(settings.base_url, kept);
    EXPECT_EQ(settings.model, "qwen3:4b");
    EXPECT_EQ(settings.api_key, "sk-1");
  }
}

TEST(Settings, MalformedValuesAreOneLineNamingTheVariable) {
  // These cover: no scheme, another scheme, an empty host, a port that is empty, 0, 65536 or not a
  // number, user info, a query, a fragment, a space, a line break, an unclosed bracket and a
  // non-ASCII host. For the model they cover a line break and invalid UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"OPENAI_BASE_URL", "127.0.0.1:1234/v1"},
      {"OPENAI_BASE_URL", "ftp://127.0.0.1/v1"},
      {"OPENAI_BASE_URL", "http://"},
      {"OPENAI_BASE_URL", "http:///v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:/v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:0/v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:65536/v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:12a4/v1"},
      {"OPENAI_BASE_URL", "http://user:pw@127.0.0.1:1234/v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:1234/v1?x=1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:1234/v1#top"},
      {"OPENAI_BASE_URL", "http://local host:1234/v1"},
      {"OPENAI_BASE_URL", "http://127.0.0.1:1234/v1\n"},
      {"OPENAI_BASE_URL", "http://[::1/v1"},
      {"OPENAI_BASE_URL", "http://\xc3\xa9t\xc3\xa9:1234/v1"},
      {"STUDY_ASSISTANT_MODEL", "qwen\n3"},
      {"STUDY_ASSISTANT_MODEL", "qwen\xff"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    const Environment environment{{name, value}};
    app::RunConfig config;
    std::ostringstream errors;
    EXPECT_FALSE(app::apply_model_settings(config, lookup_in(environment), errors));
    const std::string line = errors.str();
    // Position 0 means the error line begins with the variable's name.
    EXPECT_EQ(line.find(name), 0U) << line;
    ASSERT_FALSE(line.empty());
    // The only line feed is the last character, so the error is exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(Settings, AppliedSettingsFillTheRunConfiguration) {
  const Environment environment{{"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1/"},
                                {"STUDY_ASSISTANT_MODEL", "local-model"}};
  app::RunConfig config;
  std::ostringstream errors;
  ASSERT_TRUE(app::apply_model_settings(config, lookup_in(environment), errors));
  // The trailing slash is trimmed as read_model_settings trims it. With no OPENAI_API_KEY the key
  // stays empty.
  EXPECT_EQ(config.model_server.base_url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(config.model_server.model, "local-model");
  EXPECT_EQ(config.model_server.api_key, "");
  EXPECT_EQ(errors.str(), "");
}

// The environment names the server, the model and the key; the limits a run sets stay its own.
TEST(Settings, AppliedSettingsKeepTheLimitsOfTheRun) {
  app::RunConfig config;
  config.model_server.read_timeout = std::chrono::milliseconds(300);
  config.model_server.max_reply_bytes = 2048;
  config.model_server.discovery.fresh_for = std::chrono::hours(1);
  std::ostringstream errors;
  // Only the key is given, yet the timeout, reply size and discovery freshness set earlier must
  // survive.
  ASSERT_TRUE(app::apply_model_settings(config, lookup_in({{"OPENAI_API_KEY", "sk-1"}}), errors));
  EXPECT_EQ(config.model_server.api_key, "sk-1");
  EXPECT_EQ(config.model_server.read_timeout, std::chrono::milliseconds(300));
  EXPECT_EQ(config.model_server.max_reply_bytes, 2048U);
  EXPECT_EQ(config.model_server.discovery.fresh_for, std::chrono::hours(1));
}

}  // namespace
