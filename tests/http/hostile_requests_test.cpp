// Hostile HTTP requests over raw sockets: each gets a 4xx or a closed connection, never a crash
// or a hang, and the server goes on serving.

#include "app/http_front.h"
#include "support/fake_model_server.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testing_support::RawConnection;
using testing_support::reply_count;
using testing_support::status_of;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

// The longest a test waits for the next byte of an answer the server owes: it only turns a hang
// into a failure, so no loaded machine reaches it.
constexpr auto PATIENT = 60s;

std::string request(const std::string& head, const std::string& body = "",
                    const std::string& extra_headers = "") {
  return head + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
         (body.empty() ? ""
                       : "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n") +
         "\r\n" + body;
}

std::string headers(std::size_t count, std::size_t value_length) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "X-Flood-" + std::to_string(i) + ": " + std::string(value_length, 'v') + "\r\n";
  }
  return out;
}

// The server still answers ordinary requests, and the session is as it was.
void expect_still_serving(const TestServer& server, const std::string& id) {
  auto page = server.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(server.history(id).size(), 1U);
}

TEST(HostileRequests, EachIsRefusedOrClosedAndTheServerGoesOn) {
  const TestServer server;
  const std::string id = server.create_session();
  const std::string deep_lists = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) {
    deep_objects += "{\"a\":";
  }
  deep_objects += "1" + std::string(100000, '}');
  const std::string chat_line = "POST /api/chat HTTP/1.1";
  const std::string chat_head = chat_line + "\r\nConnection: close";

  struct Case {
    const char* name;
    std::string bytes;
    // Half-close after sending, as a client that has nothing more to say (httplib then writes
    // no reply).
    bool finish = false;
  };
  const Case cases[] = {
      {"101 headers", request("GET / HTTP/1.1", "", headers(101, 1))},
      {"10,000 headers", request("GET / HTTP/1.1", "", headers(10000, 20))},
      {"one header of 1 MB", request("GET / HTTP/1.1", "", headers(1, 1U << 20))},
      {"a request line of 100 KB", request("GET /" + std::string(100000, 'a') + " HTTP/1.1")},
      {"a huge Content-Length and a short body",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   "Content-Length: 10000000\r\n\r\n{\"a\": 1}",
       true},
      {"a Content-Length past the limit",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000000\r\n\r\n{}", true},
      {"a Content-Length that overflows",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n{}"},
      {"a negative Content-Length",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n"},
      {"two Content-Lengths",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n{}"},
      {"a Content-Length beside chunked encoding",
       chat_head + "\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"lists nested 100,000 deep", request(chat_line, deep_lists)},
      {"objects nested 100,000 deep", request(chat_line, deep_objects)},
      {"a deep member beside a real session",
       request(chat_line, R"({"session_id": ")" + id + R"(", "message": )" + deep_lists + "}")},
      {"invalid UTF-8 in the message",
       request(chat_line, R"({"session_id": ")" + id + "\", \"message\": \"\xC0\xAF\xFF\"}")},
      {"invalid UTF-8 in the session id",
       request(chat_line, "{\"session_id\": \"\xED\xA0\x80\", \"message\": \"hi\"}")},
      {"invalid UTF-8 in a path", request("GET /\xFF\xFE\xC0\xAF HTTP/1.1")},
      {"invalid UTF-8 in a session path", request("GET /api/history/\xC3\x28 HTTP/1.1")},
      {"escaped invalid UTF-8 in a path", request("GET /api/history/%FF%FE HTTP/1.1")},
      {"a NUL byte in a path", request(std::string("GET /index.html\0.js HTTP/1.1"sv))},
      {"an escaped NUL after a real session id",
       request("GET /api/history/" + id + "%00 HTTP/1.1")},
      {"a NUL byte in the Host header",
       std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\0.evil.example\r\n\r\n"sv)},
      {"an unknown method", request("BREW /api/session HTTP/1.1")},
      {"binary noise", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"sv)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.connected());
    connection.send(c.bytes);  // the server may close before it has read everything
    if (c.finish) {
      connection.finish_sending();
    }
    bool timed_out = false;
    const std::string received = connection.receive_head(PATIENT, timed_out);
    EXPECT_FALSE(timed_out) << received.substr(0, 300);
    const int status = status_of(received);
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << received.substr(0, 300);
    expect_still_serving(server, id);
  }
}

// Clients that send slowly hold a connection each, but never the server: others are answered
// meanwhile, and a slow but complete request is answered too.
TEST(HostileRequests, SlowClientsDoNotHoldUpOthers) {
  // Longer than any loaded machine takes to answer the others, so that a server that answered
  // them only once the stalled heads timed out would be seen to have dropped those first.
  TestServerOptions options;
  options.request_head_timeout = 60s;
  const TestServer server(options);
  const std::string id = server.create_session();
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 64; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(stalled.back()->send("POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  expect_still_serving(server, id);
  // Answered while every stalled connection was still waiting on its head.
  for (const auto& connection : stalled) {
    EXPECT_FALSE(connection->answered_within(0ms));
  }

  RawConnection slow(server.port());
  for (const char byte : request("POST /api/session HTTP/1.1", "", "Connection: close\r\n")) {
    ASSERT_TRUE(slow.send(std::string_view(&byte, 1)));
    std::this_thread::sleep_for(2ms);
  }
  bool timed_out = false;
  const std::string received = slow.receive_head(PATIENT, timed_out);
  EXPECT_EQ(status_of(received), 200) << received;
  stalled.clear();
  expect_still_serving(server, id);
}

}  // namespace

namespace {

// Requests hidden behind a refused one. If either were ever run, it would add a session or
// append the context files to the test's session.
std::string hidden_requests(const std::string& id) {
  const std::string context = Json{{"session_id", id}, {"load_context", true}}.dump();
  return "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
         "POST /api/context HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(context.size()) + "\r\n\r\n" + context;
}

// A head left open: whatever the client sends next would complete it.
constexpr std::string_view OPEN_HEAD = "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Open: ";
constexpr std::string_view NEXT_REQUEST = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

}  // namespace

// Every refusal closes its connection once its reply is sent: nothing the client sent behind the
// refused request, in its body or after it, is answered or run. The body may hide requests
// behind spaces (the request-line parser skips them), end in a head a later request would
// complete, or be followed by pipelined requests.
TEST(HostileRequests, NothingBehindARefusalIsAnsweredOrRun) {
  TestServer server;
  server.dir().write_file("context_files/notes.md", "# Notes\n\nsecret notes\n");
  const std::string id = server.create_session();
  const std::string port = std::to_string(server.port());
  const std::string own = "Host: 127.0.0.1:" + port + "\r\n";
  const auto with_length = [](const std::string& head, const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Refusal {
    const char* name;
    int status;
    std::function<std::string(const std::string& body)> request;
  };
  const Refusal refusals[] = {
      {"a foreign Host", 403,
       [&](const std::string& body) {
         return with_length("POST /api/session HTTP/1.1\r\nHost: rebound.example:" + port + "\r\n",
                            body);
       }},
      {"a cross-site Origin", 403,
       [&](const std::string& body) {
         return with_length(
             "POST /api/session HTTP/1.1\r\n" + own + "Origin: http://evil.example\r\n", body);
       }},
      {"Origin: null", 403,
       [&](const std::string& body) {
         return with_length("POST /api/session HTTP/1.1\r\n" + own + "Origin: null\r\n", body);
       }},
      {"an empty Origin", 403,
       [&](const std::string& body) {
         return with_length("POST /api/session HTTP/1.1\r\n" + own + "Origin: \r\n", body);
       }},
      {"a compressed body", 415,
       [&](const std::string& body) {
         return with_length("POST /api/session HTTP/1.1\r\n" + own + "Content-Encoding: gzip\r\n",
                            body);
       }},
      {"a chunked body", 411,
       [&](const std::string& body) {
         return "POST /api/session HTTP/1.1\r\n" + own + "Transfer-Encoding: chunked\r\n\r\n" +
                body;
       }},
      {"two Content-Lengths with Connection: close", 400,
       [&](const std::string& body) {
         return "POST /api/session HTTP/1.1\r\n" + own +
                "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nContent-Length: 0\r\n\r\n" + body;
       }},
      {"a NUL in a header with Connection: close", 400,
       [&](const std::string& body) {
         return with_length("POST /api/session HTTP/1.1\r\n" + own +
                                std::string("Connection: close\r\nX-Nul: a\0b\r\n"sv),
                            body);
       }},
      {"a request line that is too long", 414,
       [&](const std::string& body) {
         return with_length("POST /" + std::string(10000, 'a') + " HTTP/1.1\r\n" + own, body);
       }},
      {"an unknown method", 400,
       [&](const std::string& body) {
         return with_length("BREW /api/session HTTP/1.1\r\n" + own, body);
       }},
      {"OPTIONS with a body", 404,
       [&](const std::string& body) { return with_length("OPTIONS / HTTP/1.1\r\n" + own, body); }},
      // Not refused, but httplib never reads a GET's body.
      {"a GET with a body", 200,
       [&](const std::string& body) { return with_length("GET / HTTP/1.1\r\n" + own, body); }},
  };
  struct Hiding {
    const char* name;
    std::string body;
    std::string after;
    // Sent once the refusal has been answered, as a browser reusing the connection would.
    std::string later;
  };
  const std::string hidden = hidden_requests(id);
  const Hiding hidings[] = {
      {"behind 4,096 spaces", std::string(4096, ' ') + hidden, "", ""},
      {"in an open head a later request completes", hidden + std::string(OPEN_HEAD), "",
       std::string(NEXT_REQUEST)},
      {"pipelined after it", "{}", hidden, std::string(NEXT_REQUEST)},
  };
  const std::size_t sessions = server.service().sessions.size();
  for (const auto& refusal : refusals) {
    for (const auto& hiding : hidings) {
      SCOPED_TRACE(std::string(refusal.name) + ", " + hiding.name);
      RawConnection connection(server.port());
      ASSERT_TRUE(connection.connected());
      connection.send(refusal.request(hiding.body) + hiding.after);
      bool timed_out = false;
      std::string received = connection.receive_head(PATIENT, timed_out);
      if (!hiding.later.empty()) {
        connection.send(hiding.later);  // fails once the server has closed
      }
      connection.finish_sending();
      received += connection.receive_until_closed(PATIENT, timed_out);
      EXPECT_FALSE(timed_out) << "the connection was kept open";
      EXPECT_EQ(status_of(received), refusal.status) << received.substr(0, 300);
      EXPECT_EQ(reply_count(received), 1U) << received;
      EXPECT_EQ(server.service().sessions.size(), sessions);
      EXPECT_EQ(server.history(id).size(), 1U);
    }
  }
}

// A request that passes every check keeps its connection: the next request on it is served.
TEST(HostileRequests, AnAdmittedRequestKeepsItsConnection) {
  TestServer server;
  RawConnection connection(server.port());
  const std::string request =
      "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Length: 2\r\n\r\n{}";
  connection.send(request + request +
                  "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  bool timed_out = false;
  const std::string received = connection.receive_until_closed(PATIENT, timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(reply_count(received), 3U) << received;
  EXPECT_EQ(server.service().sessions.size(), 2U);
}

// A head that arrives a byte at a time, each well within the read time-out, is dropped once the
// head time-out has passed since its first byte.
TEST(HostileRequests, AHeadNotCompleteInTimeIsDropped) {
  TestServerOptions options;
  options.request_head_timeout = 300ms;
  TestServer server(options);
  RawConnection slow(server.port());
  const std::string head =
      request("POST /api/session HTTP/1.1", "", "X-Slow: " + std::string(300, 's') + "\r\n");
  std::size_t sent = 0;
  for (; sent < head.size(); ++sent) {
    if (!slow.send(std::string_view(&head[sent], 1)) || slow.answered_within(20ms)) {
      break;
    }
  }
  EXPECT_LT(sent, head.size()) << "the whole head was taken";
  bool timed_out = false;
  const std::string received = slow.receive_until_closed(PATIENT, timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_TRUE(received.empty() || status_of(received) == 408) << received;
  EXPECT_EQ(server.service().sessions.size(), 0U);
  EXPECT_EQ(server.client().Get("/")->status, 200);
}

// A body that arrives a byte at a time, each well within the read time-out, is refused with 408
// once its deadline has passed, and nothing of it is run.
TEST(HostileRequests, ABodyNotCompleteInTimeIsRefused) {
  TestServerOptions options;
  options.request_body_timeout = 300ms;
  options.request_body_time_per_64kib = 1ms;
  TestServer server(options);
  RawConnection slow(server.port());
  const std::string body = R"({"pad": ")" + std::string(4096, 'p') + R"("})";
  const std::string whole = request("POST /api/session HTTP/1.1", body);
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;
  ASSERT_TRUE(slow.send(std::string_view(whole).substr(0, head_end)));
  std::size_t sent = head_end;
  for (; sent < whole.size(); ++sent) {
    if (!slow.send(std::string_view(&whole[sent], 1)) || slow.answered_within(20ms)) {
      break;
    }
  }
  EXPECT_LT(sent, whole.size()) << "the whole body was taken";
  bool timed_out = false;
  const std::string received = slow.receive_until_closed(PATIENT, timed_out);
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(status_of(received), 408) << received;
  EXPECT_NE(received.find("the request's body did not arrive in time"), std::string::npos)
      << received;
  EXPECT_EQ(server.service().sessions.size(), 0U);
  EXPECT_EQ(server.client().Get("/")->status, 200);
}

namespace {
// A turn holds one of three places and six clients hold the rest, each having sent `sent`.
void slow_clients_make_room(const std::string& sent);
}  // namespace

// With every place taken by a running turn and by clients that never finish their heads or
// their bodies, new requests are still served (the slow clients make room), and the turn runs
// on to its end.
TEST(HostileRequests, SlowClientsAtTheConnectionCapMakeRoomForOthers) {
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"heads never finished", "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {"bodies never finished",
       "POST /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slow_clients_make_room(c.sent);
  }
}

namespace {

void slow_clients_make_room(const std::string& sent) {
  testing_support::FakeModelServer model;
  testing_support::FakeStep hold;
  hold.never_answer = true;
  model.push(hold);
  TestServerOptions options{model.base_url()};
  options.max_connections = 3;
  options.request_head_timeout = 120s;  // never what frees a place here
  options.request_body_timeout = 120s;
  TestServer server(options);
  const std::string id = server.create_session();
  int turn_status = 0;
  std::thread chat([&] {
    auto turn = server.post_json("/api/chat", {{"session_id", id}, {"message", "wait"}});
    turn_status = turn ? turn->status : -1;
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (model.request_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(model.request_count(), 1U);

  constexpr std::size_t SLOW = 6;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (std::size_t i = 0; i < SLOW; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(slow.back()->send(sent));
  }
  // Two places are left beside the turn: all but two slow clients are closed to make room. One
  // more may go: a client accepted before the one ahead of it has been seen waiting owes a close
  // that the next waiting client pays, whatever the order in which the threads get there. A
  // client closed to make room gets no reply, and one past those waiting a 503; one left until
  // its read timed out would get a 4xx instead.
  std::vector<bool> ended(SLOW, false);
  std::size_t made_room = 0;
  std::size_t answered = 0;
  while (made_room < SLOW - 2 && answered + made_room < SLOW &&
         std::chrono::steady_clock::now() < deadline + 30s) {
    for (std::size_t i = 0; i < SLOW; ++i) {
      if (!ended[i] && slow[i]->answered_within(0ms)) {
        ended[i] = true;
        bool timed_out = false;
        const std::string got = slow[i]->receive_until_closed(PATIENT, timed_out);
        const bool silent = got.empty() || status_of(got) == 503;
        (silent ? made_room : answered) += 1;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(made_room, SLOW - 2) << answered << " were answered instead";
  for (int i = 0; i < 3; ++i) {
    auto page = server.client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
  }
  EXPECT_EQ(server.service().sessions.size(), 1U);
  model.stop();  // releases the held turn, which then fails with its own reply
  chat.join();
  EXPECT_EQ(turn_status, 500) << "-1: the running turn's connection was closed";
}

}  // namespace

namespace {

// The child's half of the thread-limit test; returns its exit code.
int serve_without_threads() {
  // Root is not held to RLIMIT_NPROC: become a user no other process runs as.
  if (::geteuid() == 0) {
    const auto user = static_cast<uid_t>(60000 + static_cast<unsigned>(::getpid()) % 5000U);
    if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      return 10;
    }
  }
  int code = 0;
  {
    TestServer server;
    const std::string create = request("POST /api/session HTTP/1.1");
    rlimit saved{};
    ::getrlimit(RLIMIT_NPROC, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
      return 11;
    }
    const std::string refused = testing_support::raw_exchange(server.port(), create);
    ::setrlimit(RLIMIT_NPROC, &saved);
    const std::string served = testing_support::raw_exchange(server.port(), create);
    if (status_of(refused) != 503) {
      code = 12;
    } else if (status_of(served) != 200) {
      code = 13;
    } else if (server.service().sessions.size() != 1) {
      code = 14;
    }
  }
  return code;
}

}  // namespace

// When no thread can be started for a connection, it is refused with 503 and the server lives
// on. Run in a child process, which lowers its own thread limit.
TEST(HostileRequests, RunningOutOfThreadsRefusesAConnectionAndGoesOn) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::_Exit(serve_without_threads());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the server died of signal " << WTERMSIG(status);
  // 10, 11: the child could not set itself up; 12: not refused with 503; 13: not served after;
  // 14: a refused request was run.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
