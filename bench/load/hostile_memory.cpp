// What hostile model replies and imports make of the server's memory: the load server runs as a
// process of its own, and for each case its resident size is read before, at its peak (the
// kernel's high-water mark, reset just before the case) and after, with the size of the request
// that follows the turn (what the turn stored and sends back).
//   hostile_memory LOAD_SERVER
// Prints one line per case; the figures go into the benchmark report, not into a target.

#include "load/bench_support.h"
#include "support/temp_dir.h"
#include "text/json.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using text::Json;

constexpr std::size_t MIB = 1024U * 1024U;

// A model server that answers the i-th request with the i-th of its prepared replies (the last
// one again once they run out), written whole and then closed; it notes the size of each request
// body. A bare socket server, so that only the server under test holds the replies' copies.
class ScriptedModel {
 public:
  explicit ScriptedModel(std::vector<std::string> replies) : m_replies(std::move(replies)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 16);
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] {
      for (int client; (client = ::accept(m_listener, nullptr, nullptr)) >= 0;) {
        serve(client);
        ::close(client);
      }
    });
  }
  ~ScriptedModel() {
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
  }
  ScriptedModel(const ScriptedModel&) = delete;
  ScriptedModel& operator=(const ScriptedModel&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }
  std::size_t last_request_bytes() const {
    const std::lock_guard lock(m_mutex);
    return m_last_request;
  }

 private:
  void serve(int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
      head += c;
    }
    const std::size_t at = head.find("Content-Length: ");
    std::size_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
    const std::size_t body = left;
    std::vector<char> buffer(256U * 1024U);
    while (left > 0) {
      const ssize_t got = ::read(fd, buffer.data(), std::min(left, buffer.size()));
      if (got <= 0) {
        break;
      }
      left -= static_cast<std::size_t>(got);
    }
    std::string reply;
    {
      const std::lock_guard lock(m_mutex);
      m_last_request = body;
      reply = m_replies[std::min(m_served++, m_replies.size() - 1)];
    }
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t wrote = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(wrote);
    }
  }

  std::vector<std::string> m_replies;
  int m_listener = -1;
  int m_port = 0;
  mutable std::mutex m_mutex;
  std::size_t m_served = 0;
  std::size_t m_last_request = 0;
  std::thread m_thread;
};

std::string http_reply(const std::string& content_type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

std::string json_reply(const std::string& message) {
  return http_reply("application/json", R"({"choices":[{"index":0,"message":)" + message + "}]}");
}

std::string event_reply(const std::vector<std::string>& data) {
  std::string body;
  for (const std::string& d : data) {
    body += "data: " + d + "\n\n";
  }
  body += "data: [DONE]\n\n";
  return http_reply("text/event-stream", body);
}

const std::string PLAIN_ANSWER = json_reply(R"({"role":"assistant","content":"ok"})");

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// VmRSS or VmHWM of process `pid`, in MiB.
double status_mib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// Starts process `pid`'s high-water mark afresh from its present size.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

std::string new_session(httplib::Client& http) {
  auto result = http.Post("/api/session");
  return result ? Json::parse(result->body)["session_id"].get<std::string>() : std::string();
}

struct Case {
  std::string name;
  std::vector<std::string> replies;  // the model's answers, in order
  // Does the case's request(s) against the server; returns a short outcome.
  std::function<std::string(httplib::Client&, const std::string& session)> run;
};

std::string chat(httplib::Client& http, const std::string& session, const char* route) {
  auto result =
      http.Post(route, Json{{"session_id", session}, {"message", "hi"}}.dump(), "application/json");
  if (!result) {
    return "no reply";
  }
  const std::size_t error = result->body.find("Agent error: ");
  return std::to_string(result->status) + " " +
         (error == std::string::npos ? std::string("(no error)") : result->body.substr(error, 70));
}

std::string turn_then_next(httplib::Client& http, const std::string& session, const char* route) {
  std::string outcome = chat(http, session, route);
  chat(http, session, "/api/chat");
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_memory LOAD_SERVER\n");
    return 2;
  }
  const std::string program = argv[1];

  // 8 MB of empty tool calls in one plain reply.
  const std::string empty_calls =
      json_reply(R"({"content":null,"tool_calls":[{})" + repeated(",{}", 2'800'000) + "]}");
  // A stream of deltas each naming 2,000 new tool-call indexes, about 8 MB.
  std::vector<std::string> index_deltas;
  for (int delta = 0; delta < 250; ++delta) {
    std::string calls;
    for (int i = 0; i < 2000; ++i) {
      calls += (i == 0 ? "" : ",") + std::string(R"({"index":)") +
               std::to_string(delta * 2000 + i) + "}";
    }
    index_deltas.push_back(R"({"choices":[{"delta":{"tool_calls":[)" + calls + "]}}]}");
  }
  const auto one_line_answer = [](std::size_t bytes) {
    return event_reply(
        {Json{{"choices", {{{"delta", {{"content", std::string(bytes, 'a')}}}}}}}.dump(),
         R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"});
  };
  const auto tool_argument = [](std::size_t bytes) {
    const Json call = {
        {"id", "c1"},
        {"type", "function"},
        {"function",
         {{"name", "nope"}, {"arguments", Json{{"x", std::string(bytes, 'a')}}.dump()}}}};
    return json_reply(Json{{"content", nullptr}, {"tool_calls", {call}}}.dump());
  };
  const auto import = [](std::size_t messages, std::size_t content_bytes) {
    Json list = Json::array();
    for (std::size_t i = 0; i < messages; ++i) {
      list.push_back({{"role", "user"}, {"content", std::string(content_bytes, 'a')}});
    }
    const std::string body = Json{{"messages", list}}.dump();
    return [body](httplib::Client& http, const std::string&) {
      auto result = http.Post("/api/session/import", body, "application/json");
      return result ? std::to_string(result->status) + " " + result->body.substr(0, 70)
                    : std::string("no reply");
    };
  };
  const auto plain = [](httplib::Client& http, const std::string& session) {
    return turn_then_next(http, session, "/api/chat");
  };
  const auto streamed = [](httplib::Client& http, const std::string& session) {
    return turn_then_next(http, session, "/api/chat/stream");
  };

  const std::vector<Case> cases = {
      {"plain reply, 8 MB of 2.8 million empty tool calls", {empty_calls, PLAIN_ANSWER}, plain},
      {"streamed reply, 2,000 new tool-call indexes a delta (8 MB)",
       {event_reply(index_deltas), PLAIN_ANSWER},
       streamed},
      {"streamed one-line answer of 20 MB", {one_line_answer(20 * MIB), PLAIN_ANSWER}, streamed},
      {"streamed one-line answer of 15 MB", {one_line_answer(15 * MIB), PLAIN_ANSWER}, streamed},
      {"plain reply, a tool argument of 200 MB", {tool_argument(200 * MIB), PLAIN_ANSWER}, plain},
      {"plain reply, a tool argument of 15 MB", {tool_argument(15 * MIB), PLAIN_ANSWER}, plain},
      {"import of 578,521 empty messages (16 MiB)", {PLAIN_ANSWER}, import(578'521, 0)},
      {"import of 10,000 messages of 1,600 bytes (16 MB)", {PLAIN_ANSWER}, import(10'000, 1600)},
  };

  std::printf("%-62s %8s %8s %8s %10s  %s\n", "case (resident MiB)", "before", "peak", "after",
              "next req", "outcome");
  for (const Case& c : cases) {
    const testing_support::TempDir dir;
    dir.write_file("static/index.html", "<!doctype html><title>memory</title>\n");
    const ScriptedModel model(c.replies);
    const bench_support::ChildServer child(program, dir.path(), model.base_url());
    httplib::Client http = child.client();
    const std::string session = new_session(http);
    const double before = status_mib(child.pid(), "VmRSS");
    reset_peak(child.pid());
    const std::string outcome = c.run(http, session);
    const double peak = status_mib(child.pid(), "VmHWM");
    const double after = status_mib(child.pid(), "VmRSS");
    std::printf("%-62s %8.1f %8.1f %8.1f %10zu  %s\n", c.name.c_str(), before, peak, after,
                model.last_request_bytes(), outcome.c_str());
    std::fflush(stdout);
  }
  return 0;
}
