// The chat-completions client against the fake model server: its request, and what a hostile or
// broken server can make it do (it ends with a ModelError and holds no more than its reply
// limit in memory).

#include "model/chat_client.h"

#include "support/fake_model_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using model::ChatClient;
using model::ModelError;
using model::ServerSettings;
using testing_support::FakeModelServer;
using testing_support::FakeStep;
using text::Json;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside, so resident memory says nothing about the client.
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

constexpr std::size_t MIB = 1024U * 1024U;
constexpr std::size_t SMALL_LIMIT = 4 * MIB;
// What the process may grow by besides the reply itself: buffers, threads' stacks.
constexpr std::size_t SLACK = 16 * MIB;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when it cannot be read.
std::size_t status_bytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::stoul(line.substr(key.size() + 1)) * 1024U;
    }
  }
  return 0;
}

// Makes VmHWM start again from the present VmRSS (Linux 4.0 on).
bool reset_peak() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good();
}

// The ModelError text of one exchange, or "" when it succeeded.
std::string error_of(const ChatClient& client) {
  try {
    client.complete("{}");
  } catch (const ModelError& error) {
    return error.what();
  }
  return "";
}

TEST(ChatClient, InvalidUtf8InARepliedTextIsRepaired) {
  FakeModelServer model;
  FakeStep step;
  step.raw_body = "{\"choices\": [{\"message\": {\"content\": \"caf\xC3\"}}]}";
  model.push(step);
  const ChatClient client({.base_url = model.base_url(), .api_key = "secret-key"});
  const Json message = client.complete("{}");
  EXPECT_EQ(message["content"], "caf\uFFFD");
  const auto requests = model.requests();
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer secret-key");
  // Never asks for a compressed reply.
  EXPECT_EQ(requests[0].headers.find("Accept-Encoding")->second, "identity");
  EXPECT_EQ(requests[0].raw_body, "{}");
}

// The reply's usage reaches the caller as sent; a reply without one gives null.
TEST(ChatClient, TheUsageOfTheReplyIsPassedOn) {
  FakeModelServer model;
  FakeStep counted = testing_support::reply("counted");
  counted.usage = Json{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}};
  model.push(counted);
  model.push(testing_support::reply("uncounted"));
  const ChatClient client({.base_url = model.base_url()});
  Json usage = "unset";
  EXPECT_EQ(client.complete("{}", &usage)["content"], "counted");
  EXPECT_EQ(usage, counted.usage);
  EXPECT_EQ(client.complete("{}", &usage)["content"], "uncounted");
  EXPECT_TRUE(usage.is_null());
}

TEST(ChatClient, ANeverAnsweringServerTimesOut) {
  FakeModelServer model;
  FakeStep step;
  step.never_answer = true;
  model.push(step);
  ServerSettings settings{.base_url = model.base_url()};
  settings.read_timeout = std::chrono::milliseconds(300);
  const ChatClient client(settings);
  EXPECT_NE(error_of(client).find("did not answer in time"), std::string::npos);
}

// Each hostile reply ends in its error, and the process never holds much more than the limit.
TEST(ChatClient, HostileRepliesEndWithinTheLimits) {
  // Each case has a fake of its own: a request that the short deadline ends before it reaches
  // the fake would otherwise leave its step to the next case.
  const std::string past_deadline = " did not finish its reply within 300 ms";
  const std::string too_large = "the model server's reply is larger than the limit of " +
                                std::to_string(SMALL_LIMIT) + " bytes";
  FakeStep endless;
  endless.endless_body = true;
  FakeStep trickle;
  trickle.trickle = std::chrono::milliseconds(20);
  FakeStep never;
  never.never_answer = true;
  FakeStep brotli;
  brotli.raw_body = "\x1b\xff\xff";
  brotli.headers.emplace("Content-Encoding", "br");
  FakeStep identity = testing_support::reply("plain");
  identity.headers.emplace("Content-Encoding", "identity");
  FakeStep error_page;
  error_page.status = 500;
  error_page.raw_body = std::string(SMALL_LIMIT + 1, 'e');
  struct Case {
    const char* name;
    FakeStep step;
    // The error, or "" for a sound reply; with the short deadline, what follows the words "the
    // model server at <the case's fake>".
    std::string expected;
    // Whether the peak says something about the client: the fake server, in this process,
    // builds big replies in memory of its own.
    bool measured = false;
    // Whether the exchange gets the short deadline: only steps that never end do, so that no
    // sound reply races it.
    bool short_deadline = false;
  };
  const Case cases[] = {
      {"an endless chunked body", endless, too_large, true},
      {"a gzip bomb of 256 MiB", testing_support::gzip_bomb(256 * MIB),
       "the model server sent a compressed reply (Content-Encoding: gzip); only plain JSON is "
       "accepted",
       true},
      {"a br body", brotli,
       "the model server sent a compressed reply (Content-Encoding: br); only plain JSON is "
       "accepted",
       true},
      {"a body that trickles for ever", trickle, past_deadline, true, true},
      {"a server that never answers, within the read time-out", never, past_deadline, true, true},
      {"a reply over the limit, its length declared",
       testing_support::reply(std::string(SMALL_LIMIT, 'x')), too_large},
      {"an error page over the limit", error_page, too_large},
      {"a reply just within the limit",
       testing_support::reply(std::string(SMALL_LIMIT - 1000, 'x')), ""},
      {"identity encoding", identity, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer model;
    ServerSettings settings{.base_url = model.base_url()};
    settings.read_timeout = std::chrono::seconds(30);
    settings.max_reply_bytes = SMALL_LIMIT;
    if (c.short_deadline) {
      settings.exchange_timeout = std::chrono::milliseconds(300);
    }
    const ChatClient client(settings);
    const std::string expected =
        c.short_deadline ? "the model server at " + model.base_url() + c.expected : c.expected;
    model.push(c.step);
    ASSERT_TRUE(reset_peak());
    const std::size_t before = status_bytes("VmRSS");
    EXPECT_EQ(error_of(client), expected);
    const std::size_t peak = status_bytes("VmHWM");
    if (MEMORY_IS_MEASURABLE && c.measured) {
      EXPECT_LT(peak, before + SMALL_LIMIT + SLACK)
          << "peak " << peak / MIB << " MiB from " << before / MIB << " MiB";
    }
  }
}

}  // namespace
