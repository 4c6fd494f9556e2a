// GET /api/model against the discovery routes of each kind of model server, a server that
// answers none of them, one that cannot be reached and one that never answers.

#include "support/fake_model_server.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using testing_support::FakeDiscovery;
using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

constexpr const char* MODEL = "nvidia/nemotron-3-nano-4b";

// A bound no loaded machine reaches: the route and the look wait for the fake's answer, so that
// what a report says depends on what the fake serves, never on how fast it was served.
constexpr std::chrono::milliseconds PATIENT = std::chrono::minutes(1);

// Every look is a fresh one, and is awaited to its end, unless a test says otherwise.
TestServerOptions options_for(const FakeModelServer& fake) {
  TestServerOptions options;
  options.model_base_url = fake.base_url();
  options.discovery.fresh_for = std::chrono::milliseconds(0);
  options.discovery.answer_within = PATIENT;
  options.discovery.connect_timeout = PATIENT;
  options.discovery.read_timeout = PATIENT;
  return options;
}

// GET /api/model, which must always answer 200.
Json model_report(const TestServer& server) {
  auto result = server.client().Get("/api/model");
  EXPECT_TRUE(result);
  if (!result) {
    return nullptr;
  }
  EXPECT_EQ(result->status, 200);
  return Json::parse(result->body);
}

// The first report that names `server` as the kind of server: a report may give a look that
// began before the server changed. Null when none does within a generous while.
Json report_naming(const TestServer& server, const char* kind) {
  const auto deadline = std::chrono::steady_clock::now() + 2 * PATIENT;
  for (;;) {
    Json report = model_report(server);
    if (report.value("server", Json()) == kind) {
      return report;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return nullptr;
    }
  }
}

// The report's members after base_url and model, in their order.
Json learnt(const Json& report) {
  Json rest = report;
  rest.erase("base_url");
  rest.erase("model");
  return rest;
}

Json learnt_as(const Json& served, const Json& model_served, const Json& window,
               const Json& server) {
  return Json{{"reachable", true},
              {"served_models", served},
              {"model_served", model_served},
              {"context_window", window},
              {"server", server}};
}

// The file the fake llama.cpp serves, and the report that names it.
const std::string MODEL_FILE = FakeDiscovery{}.model_path;

Json with_file(Json learnt) {
  learnt["model_file"] = MODEL_FILE;
  return learnt;
}

FakeDiscovery llama_cpp_as(const std::string& alias) {
  FakeDiscovery fake{"llama.cpp"};
  fake.alias = alias;
  return fake;
}

FakeDiscovery llama_cpp_limited(int n_predict) {
  FakeDiscovery fake = llama_cpp_as(MODEL);
  fake.n_predict = n_predict;
  return fake;
}

Json with_limit(Json learnt, int tokens) {
  learnt["max_reply_tokens"] = tokens;
  return learnt;
}

TEST(ModelDiscovery, EachKindOfServerIsRecognisedWithItsLoadedWindow) {
  const Json both = Json::array({MODEL, "qwen/qwen3-4b"});
  struct Case {
    const char* name;
    FakeDiscovery fake;
    std::string model;  // configured
    Json expected;
  };
  const Case cases[] = {
      {"llama.cpp: the slot's window from /props, and the one file it serves", llama_cpp_as(MODEL),
       MODEL, with_file(learnt_as(Json::array({MODEL}), true, 8192, "llama.cpp"))},
      // Started without --alias it lists the model by its file's path, and answers to any name.
      // Started with -n, it writes no more than that many tokens for a reply.
      {"llama.cpp with a reply limit", llama_cpp_limited(512), MODEL,
       with_file(with_limit(learnt_as(Json::array({MODEL}), true, 8192, "llama.cpp"), 512))},
      {"llama.cpp without an alias",
       {"llama.cpp"},
       MODEL,
       with_file(learnt_as(Json::array({MODEL_FILE}), false, 8192, "llama.cpp"))},
      {"LM Studio: the loaded length, not the model's maximum",
       {"LM Studio", {MODEL}, 4096},
       MODEL,
       learnt_as(Json::array({MODEL}), true, 4096, "LM Studio")},
      {"LM Studio with the model not loaded: no window",
       {"LM Studio", {MODEL}, 4096, false},
       MODEL,
       learnt_as(Json::array({MODEL}), true, nullptr, "LM Studio")},
      {"LM Studio serving another model",
       {"LM Studio"},
       "qwen/qwen3-4b",
       learnt_as(both, true, nullptr, "LM Studio")},
      {"Ollama: the running model's context_length",
       {"Ollama", {"qwen3:4b"}, 2048},
       "qwen3:4b",
       learnt_as(Json::array({"qwen3:4b"}), true, 2048, "Ollama")},
      {"Ollama with nothing running",
       {"Ollama", {"qwen3:4b"}, 2048, false},
       "qwen3:4b",
       learnt_as(Json::array({"qwen3:4b"}), true, nullptr, "Ollama")},
      {"vLLM: max_model_len from the listing",
       {"vLLM", {MODEL}, 16384},
       MODEL,
       learnt_as(Json::array({MODEL}), true, 16384, "vLLM")},
      {"a server without the configured model",
       {"LM Studio", {"qwen/qwen3-4b"}, 4096},
       MODEL,
       learnt_as(Json::array({"qwen/qwen3-4b"}), false, nullptr, "LM Studio")},
      {"a server that answers none of the routes",
       {"none"},
       MODEL,
       learnt_as(nullptr, nullptr, nullptr, nullptr)},
      // Without a listing there is no telling that it serves one model only.
      {"a listing larger than the reply limit counts as none",
       {"llama.cpp", {}, 8192, true, false, 512U * 1024U},
       MODEL,
       learnt_as(nullptr, nullptr, 8192, "llama.cpp")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeModelServer fake;
    fake.discovery().set(test.fake);
    TestServerOptions options = options_for(fake);
    options.model = test.model;
    TestServer server(options);
    const Json report = model_report(server);
    EXPECT_EQ(report.value("base_url", ""), fake.base_url());
    EXPECT_EQ(report.value("model", ""), test.model);
    EXPECT_EQ(learnt(report), test.expected);
  }
}

TEST(ModelDiscovery, UnreachableServerHasEveryFieldNull) {
  TestServer server;  // its model server address has nothing listening
  EXPECT_EQ(learnt(model_report(server)), (Json{{"reachable", false},
                                                {"served_models", nullptr},
                                                {"model_served", nullptr},
                                                {"context_window", nullptr},
                                                {"server", nullptr}}));
}

TEST(ModelDiscovery, ServerThatNeverAnswersDelaysNeitherTheRouteNorATurn) {
  FakeModelServer fake;
  FakeDiscovery hanging{"llama.cpp"};
  hanging.hang = true;
  fake.discovery().set(hanging);
  TestServerOptions options = options_for(fake);
  // The look waits on the silent server for the whole test (stopping the server ends it), so
  // an answer at all shows that the route answers on its own bound, not the look's.
  options.discovery.answer_within = model::DiscoveryLimits{}.answer_within;
  options.discovery.read_timeout = std::chrono::minutes(10);
  TestServer server(options);
  const Json first = model_report(server);
  EXPECT_EQ(first.value("reachable", true), false) << first.dump();
  // A chat turn goes through while the look waits.
  const std::string id = server.create_session();
  auto chat = server.post_json("/api/chat", {{"session_id", id}, {"message", "hi"}});
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
}

TEST(ModelDiscovery, LookThatGivesUpOnASilentServerReportsItReachableWithNothingLearnt) {
  FakeModelServer fake;
  FakeDiscovery hanging{"llama.cpp"};
  hanging.hang = true;
  fake.discovery().set(hanging);
  TestServerOptions options = options_for(fake);
  options.discovery.read_timeout = std::chrono::milliseconds(300);
  TestServer server(options);
  // Once a look has given up on the silent server, it is reported reachable (something accepts
  // connections there) with nothing learnt.
  Json report = model_report(server);
  while (!report.value("reachable", false)) {
    report = model_report(server);
  }
  EXPECT_EQ(learnt(report), learnt_as(nullptr, nullptr, nullptr, nullptr));
}

// While llama.cpp loads its model it answers 503 to everything: the report says so, and the
// next report looks again however fresh the look is, so the server's kind shows once it is up.
TEST(ModelDiscovery, ServerStillLoadingIsReportedAndLookedAtAgain) {
  FakeModelServer fake;
  FakeDiscovery loading = llama_cpp_as(MODEL);
  loading.loading = true;
  fake.discovery().set(loading);
  TestServerOptions options = options_for(fake);
  options.discovery.fresh_for = std::chrono::hours(1);
  TestServer server(options);
  Json expected = learnt_as(nullptr, nullptr, nullptr, nullptr);
  expected["unavailable"] = true;
  Json report = model_report(server);
  while (!report.value("reachable", false)) {  // the first look may take longer than the route
    report = model_report(server);
  }
  EXPECT_EQ(learnt(report), expected);
  fake.discovery().set(llama_cpp_as(MODEL));
  const Json up = report_naming(server, "llama.cpp");
  ASSERT_TRUE(up.is_object());
  EXPECT_EQ(learnt(up), with_file(learnt_as(Json::array({MODEL}), true, 8192, "llama.cpp")));
  // Once it answers, the look is kept for its freshness again.
  const std::size_t asked = fake.discovery().request_count();
  EXPECT_EQ(model_report(server).value("server", Json()), "llama.cpp");
  EXPECT_EQ(fake.discovery().request_count(), asked);
}

// A server that stops listening is looked at again at once, not after the look's freshness.
TEST(ModelDiscovery, UnreachableServerIsLookedAtAgain) {
  TestServerOptions options;
  options.discovery.fresh_for = std::chrono::hours(1);
  options.discovery.answer_within = PATIENT;
  options.discovery.connect_timeout = PATIENT;
  options.discovery.read_timeout = PATIENT;
  int port = 0;
  {
    const FakeModelServer gone;
    port = gone.port();
    options.model_base_url = gone.base_url();
  }
  TestServer server(options);
  EXPECT_FALSE(model_report(server).value("reachable", true));
  FakeModelServer back(port);
  back.discovery().set(llama_cpp_as(MODEL));
  EXPECT_TRUE(report_naming(server, "llama.cpp").is_object());
}

TEST(ModelDiscovery, LookIsCachedForItsFreshnessAndThenTakenAgain) {
  FakeModelServer fake;
  fake.discovery().set({"llama.cpp"});
  TestServerOptions options = options_for(fake);
  options.discovery.fresh_for = std::chrono::hours(1);
  {
    TestServer server(options);
    EXPECT_EQ(model_report(server).value("server", Json()), "llama.cpp");
    const std::size_t asked = fake.discovery().request_count();
    fake.discovery().set({"LM Studio"});
    EXPECT_EQ(model_report(server).value("server", Json()), "llama.cpp");
    EXPECT_EQ(fake.discovery().request_count(), asked);
  }
  options.discovery.fresh_for = std::chrono::milliseconds(0);
  TestServer server(options);
  EXPECT_EQ(model_report(server).value("server", Json()), "LM Studio");
  fake.discovery().set({"Ollama"});
  EXPECT_EQ(model_report(server).value("server", Json()), "Ollama");
}

// A server that answers every request with 404 and notes its path and whether it carried the
// key: where the look and the preview go, and where the key goes with them.
class RecordingServer {
 public:
  RecordingServer() {
    const auto note = [this](const httplib::Request& req, httplib::Response& res) {
      const std::lock_guard lock(m_mutex);
      const std::string seen =
          req.method + " " + req.path + (req.has_header("Authorization") ? " with the key" : "");
      if (std::find(m_seen.begin(), m_seen.end(), seen) == m_seen.end()) {
        m_seen.push_back(seen);
      }
      res.status = 404;
    };
    m_server.Get(".*", note);
    m_server.Post(".*", note);
    // Listening once bound: requests made before the thread runs wait in the backlog.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
  }
  ~RecordingServer() {
    m_server.stop();
    m_thread.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  // Each request once, in the order first seen.
  std::vector<std::string> seen() const {
    const std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_seen;
  std::thread m_thread;
};

// The root routes belong to the base URL's server only when its path is /v1 or empty, and only
// then does the key go to them; under a proxy's path it goes only below that path.
TEST(ModelDiscovery, TheKeyAndTheRootRoutesStayWithinTheBaseUrl) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"a proxy's tenant path", "/tenant-a/v1", {"GET /tenant-a/v1/models with the key"}},
      {"/v1: the root is the same server's, and gets the key too",
       "/v1",
       {"GET /v1/models with the key", "GET /props with the key", "GET /api/v0/models with the key",
        "GET /api/ps with the key", "POST /tokenize with the key"}},
      {"no path: everything is below it",
       "",
       {"GET /models with the key", "GET /props with the key", "GET /api/v0/models with the key",
        "GET /api/ps with the key", "POST /tokenize with the key"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RecordingServer recorder;
    TestServerOptions options;
    options.model_base_url = recorder.origin() + test.path;
    options.api_key = "sk-tenant";
    options.discovery.fresh_for = std::chrono::hours(1);
    options.discovery.connect_timeout = PATIENT;
    options.discovery.read_timeout = PATIENT;
    // The count is asked for whatever the time it takes, so that the request is sure to be seen.
    options.token_count_timeout = PATIENT;
    TestServer server(options);
    // The look has finished once it reports the server reachable.
    while (!model_report(server).value("reachable", false)) {
    }
    // The preview of a load the student asked for counts its tokens where it may.
    server.dir().write_file("context_files/a.md", "some notes");
    const std::string id = server.create_session();
    const Json preview = server.get_json("/api/context/preview?session_id=" + id);
    EXPECT_EQ(preview["token_count"], "estimate");
    EXPECT_EQ(recorder.seen(), test.seen);
  }
}

}  // namespace
