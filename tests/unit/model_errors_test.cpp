// The model server's error replies turned into descriptions.

#include "model/model_errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tool_execution::CONTEXT_OVERFLOW_PREFIX;
using tool_execution::describe_error_reply;

// Builds the expected overflow text: the prefix, then the window (" of N tokens" when a size is
// known, else empty), then the status and message in parentheses. For example, overflow(" of 8192
// tokens", "400: x") gives the prefix followed by " of 8192 tokens (the model server answered 400:
// x)".
std::string overflow(const std::string& window, const std::string& answered) {
  return std::string(CONTEXT_OVERFLOW_PREFIX) + window + " (the model server answered " + answered +
         ")";
}

// What each server answers when the prompt does not fit, as they word it.
TEST(ModelErrors, EveryServersOverflowBecomesOneDescription) {
  // The label only names the case in the trace; the status and raw body go in, and the expected
  // text must come out exactly.
  const struct {
    const char* server;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"llama.cpp", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9001,"n_ctx":8192}})",
       overflow(" of 8192 tokens",
                "400: the request exceeds the available context size, try increasing it")},
      {"llama.cpp, older", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"invalid_request_error"}})",
       overflow("",
                "400: the request exceeds the available context size. try increasing the "
                "context size or enable context shift")},
      {"LM Studio", 400,
       R"({"error":"Trying to keep the first 9001 tokens when context the overflows. However, the model is loaded with context length of 4096 tokens, which is not enough. Try to load the model with a larger context length, or provide a shorter input"})",
       overflow(" of 4096 tokens",
                "400: Trying to keep the first 9001 tokens when context the overflows. However, "
                "the model is loaded with context length of 4096 tokens, which is not enough. "
                "Try to load the model with a larger context length, or provide a shorter "
                "input")},
      {"LM Studio, inside a stream", 200,
       R"({"error":{"message":"The number of tokens to keep from the initial prompt is greater than the context length. Try to load the model with a larger context length, or provide a shorter input."}})",
       overflow("",
                "200: The number of tokens to keep from the initial prompt is greater than "
                "the context length. Try to load the model with a larger context length, or "
                "provide a shorter input.")},
      {"vLLM", 400,
       R"({"object":"error","message":"This model's maximum context length is 4096 tokens. However, you requested 5000 tokens (4000 in the messages, 1000 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})",
       overflow(" of 4096 tokens",
                "400: This model's maximum context length is 4096 tokens. However, you "
                "requested 5000 tokens (4000 in the messages, 1000 in the completion). Please "
                "reduce the length of the messages or completion.")},
      {"vLLM, newer", 400,
       R"({"error":{"message":"This model's maximum context length is 32768 tokens. However, your request has 40000 input tokens.","type":"BadRequestError","param":null,"code":400}})",
       overflow(" of 32768 tokens",
                "400: This model's maximum context length is 32768 tokens. "
                "However, your request has 40000 input tokens.")},
      {"Ollama", 400,
       R"({"error":{"message":"the input length exceeds the context length","type":"invalid_request_error","param":null,"code":null}})",
       overflow("", "400: the input length exceeds the context length")},
      {"Ollama, native wording", 500, R"({"error":"input length exceeds maximum context length"})",
       overflow("", "500: input length exceeds maximum context length")},
      {"OpenAI", 400,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       overflow(" of 8192 tokens",
                "400: This model's maximum context length is 8192 tokens. "
                "However, your messages resulted in 9000 tokens.")},
      {"a type alone", 400,
       R"({"error":{"message":"too long","type":"exceed_context_size_error"}})",
       overflow("", "400: too long")},
      // Other errors keep their plain description.
      {"not loaded", 500, R"({"error":{"message":"model not loaded","type":"server_error"}})",
       "the model server answered 500: model not loaded"},
      {"an error text", 404, R"({"error":"model 'x' not found"})",
       "the model server answered 404: model 'x' not found"},
      {"a message that is not text", 500, R"({"error":{"message":5}})",
       R"(the model server answered 500: {"error":{"message":5}})"},
      {"not JSON", 502, "Bad\ngateway", "the model server answered 502: Bad gateway"},
      {"a long body", 500, std::string(400, 'x'),
       "the model server answered 500: " + std::string(300, 'x') + "..."},
  };
  // is_context_overflow sees only the body, not the status. It must agree with whether
  // describe_error_reply's text starts with the overflow prefix, so the two functions can never
  // disagree on which replies are overflows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(describe_error_reply(c.status, c.body), c.expected);
    EXPECT_EQ(tool_execution::is_context_overflow(c.body),
              c.expected.starts_with(CONTEXT_OVERFLOW_PREFIX));
  }
}

}  // namespace
