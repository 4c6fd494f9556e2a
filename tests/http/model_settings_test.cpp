// The model settings reach every chat request: with none set the request is what it has always
// been, byte for byte; with both set it goes to that address and names that model.

#include "agent/agent_turn.h"
#include "app/settings.h"
#include "model/model_request.h"
#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

// The options the program's own settings give for `environment`, aimed at the fake (which
// cannot take the fixed port of the default address).
TestServerOptions options_from(const std::map<std::string, std::string>& environment,
                               const std::string& fake_url) {
  app::RunConfig config;
  std::ostringstream errors;
  const auto lookup = [&environment](const char* name) -> const char* {
    const auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
  EXPECT_TRUE(app::apply_model_settings(config, lookup, errors)) << errors.str();
  TestServerOptions options;
  options.model_base_url =
      environment.count(app::BASE_URL_SETTING) > 0 ? config.model_base_url : fake_url;
  options.model = config.model;
  options.api_key = config.api_key;
  return options;
}

TEST(ModelSettings, WithNoneSetTheRequestIsTodaysByteForByte) {
  FakeModelServer fake;
  TestServer server(options_from({}, fake.base_url()));
  const std::string id = server.create_session();
  ASSERT_TRUE(server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}}));
  ASSERT_EQ(fake.request_count(), 1U);
  const testing_support::RecordedRequest request = fake.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  const auto authorization = request.headers.find("Authorization");
  ASSERT_NE(authorization, request.headers.end());
  EXPECT_EQ(authorization->second, "Bearer qz-vortex");
  // Everything but the system prompt and the user's message, spelt out.
  const std::string tools = server.service().catalogue.tools_json();
  const std::string expected =
      std::string(
          R"({"model":"nvidia/nemotron-3-nano-4b","messages":[{"role":"system","content":)") +
      text::dump_json(std::string(app::SYSTEM_INSTRUCTION)) +
      R"(},{"role":"user","content":"hi"}],"tools":)" + tools +
      R"(,"tool_choice":"auto","temperature":0.7,"parallel_tool_calls":false})";
  EXPECT_EQ(request.raw_body, expected);
}

TEST(ModelSettings, WithBothSetRequestsGoThereAndNameThatModel) {
  FakeModelServer fake;
  const std::string url = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1/";
  TestServer server(options_from(
      {{"OPENAI_BASE_URL", url}, {"STUDY_ASSISTANT_MODEL", "qwen/qwen3-4b"}}, fake.base_url()));
  const std::string id = server.create_session();
  auto result = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  ASSERT_EQ(fake.request_count(), 1U);
  const testing_support::RecordedRequest request = fake.requests()[0];
  EXPECT_EQ(request.path, "/v1/chat/completions");
  EXPECT_EQ(request.body["model"], "qwen/qwen3-4b");
  EXPECT_EQ(request.raw_body.rfind(R"({"model":"qwen/qwen3-4b","messages":[)", 0), 0U);
  // The turn sent ModelRequest's body for the configured model, which the benchmarks measure too.
  transcript::Transcript asked;
  for (const Json& message : server.history(id)) {
    if (message["role"] != "assistant") {
      asked.append(message);
    }
  }
  EXPECT_EQ(request.raw_body, model::ModelRequest(server.service().client.model(), asked,
                                                  server.service().catalogue.tools_json(), "auto")
                                  .text());
  // The page is told the same.
  auto model = server.client().Get("/api/model");
  ASSERT_TRUE(model);
  const Json report = Json::parse(model->body);
  EXPECT_EQ(report["base_url"], "http://127.0.0.1:" + std::to_string(fake.port()) + "/v1");
  EXPECT_EQ(report["model"], "qwen/qwen3-4b");
}

}  // namespace
