// The streamed turn (POST /api/chat/stream) in the in-process server:
// - relay: how long a chunk takes from leaving the model server to its event reaching a client
//   of the program, at 50 chunks a second (p50, p95, and the first event after the first chunk);
// - work: the 60 KB typical reply in 15,000 pieces, the process's CPU time against the same
//   stream with html events held back to the end (the relay and one rendering), and the html
//   bytes sent against the size of the rendered reply;
// - stop: how long after the client closes its connection the model connection is closed, while
//   the model streams and while it is silent;
// - progress: how long llama.cpp's prompt_progress chunk takes from leaving the model server to
//   its progress event reaching a client of the program (the target is 5 ms).
// - reattach: a page reloaded in the middle of the 60 KB typical reply ("resume": true): how long
//   from its GET /api/chat/stream/<session_id> until it has the reply complete so far (the
//   replayed events and the html event with all the stable HTML).

#include "render/render.h"
#include "support/event_stream.h"
#include "support/fake_model_server.h"
#include "support/test_server.h"
#include "typical_reply.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::EventStream;
using testing_support::FakeModelServer;
using testing_support::TestServer;
using testing_support::TestServerOptions;
using text::Json;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// A model server that streams `chunks` content pieces "<i>|" one every `interval`, and
// remembers when it wrote each: the fake model server keeps no such times.
class TimedModel {
 public:
  TimedModel(int chunks, std::chrono::milliseconds interval)
      : m_fd(::socket(AF_INET, SOCK_STREAM, 0)), m_chunks(chunks), m_interval(interval) {
    int yes = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    ::listen(m_fd, 16);
    m_thread = std::thread([this] { serve(); });
  }
  ~TimedModel() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
  }
  TimedModel(const TimedModel&) = delete;
  TimedModel& operator=(const TimedModel&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/v1"; }
  std::vector<Clock::time_point> sent() {
    const std::lock_guard lock(m_mutex);
    return m_sent;
  }

 private:
  static bool write_all(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  static std::string chunk(const Json& delta, const char* finish = nullptr) {
    Json choice{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}};
    if (finish != nullptr) {
      choice["finish_reason"] = finish;
    }
    return "data: " + text::dump_json(Json{{"choices", Json::array({choice})}}) + "\n\n";
  }

  void serve() {
    while (true) {
      const int client = ::accept(m_fd, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      // The request: its head, then as many body bytes as it declares.
      std::string request;
      std::array<char, 65536> buffer{};
      std::size_t need = std::string::npos;
      while (need == std::string::npos || request.size() < need) {
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          break;
        }
        request.append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t head_end = request.find("\r\n\r\n");
        if (need == std::string::npos && head_end != std::string::npos) {
          const std::size_t at = request.find("Content-Length: ");
          need = head_end + 4 + std::stoul(request.substr(at + 16));
        }
      }
      write_all(client,
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      write_all(client, chunk(Json{{"role", "assistant"}}));
      for (int i = 0; i < m_chunks; ++i) {
        std::this_thread::sleep_for(m_interval);
        const std::string event = chunk(Json{{"content", std::to_string(i) + "|"}});
        {
          const std::lock_guard lock(m_mutex);
          m_sent.push_back(Clock::now());
        }
        if (!write_all(client, event)) {
          break;
        }
      }
      write_all(client, chunk(Json::object(), "stop") + "data: [DONE]\n\n");
      ::close(client);
    }
  }

  int m_fd;
  int m_port = 0;
  int m_chunks;
  std::chrono::milliseconds m_interval;
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Clock::time_point> m_sent;
};

void BM_StreamRelay(benchmark::State& state) {
  constexpr int CHUNKS = 250;  // five seconds at 50 a second
  std::vector<double> latencies;
  std::vector<double> first;
  for (auto _ : state) {
    TimedModel model(CHUNKS, std::chrono::milliseconds(20));
    TestServer server(TestServerOptions{model.base_url()});
    const std::string id = server.create_session();
    EventStream stream(server.port(), {{"session_id", id}, {"message", "go"}});
    std::vector<std::pair<int, Clock::time_point>> arrivals;
    bool first_seen = false;
    Clock::time_point first_event;
    while (std::optional<testing_support::StreamEvent> event = stream.next()) {
      const auto now = Clock::now();
      if (!first_seen && !event->name.empty()) {
        first_seen = true;
        first_event = now;
      }
      // Provisional reasoning and content events both carry the pieces as they come.
      if (event->name != "content" && event->name != "reasoning") {
        continue;
      }
      const std::string text = event->data.at("text").get<std::string>();
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t bar = text.find('|', pos);
        if (bar == std::string::npos) {
          break;
        }
        arrivals.emplace_back(std::stoi(text.substr(pos, bar - pos)), now);
        pos = bar + 1;
      }
      if (event->name == "content" && static_cast<int>(arrivals.size()) >= 2 * CHUNKS) {
        break;  // the pieces came again as content at the end
      }
    }
    const std::vector<Clock::time_point> sent = model.sent();
    // The first report of each piece is the one the page shows as it comes.
    std::vector<bool> seen(sent.size(), false);
    for (const auto& [index, at] : arrivals) {
      const auto i = static_cast<std::size_t>(index);
      if (i < sent.size() && !seen[i]) {
        seen[i] = true;
        latencies.push_back(ms(at - sent[i]));
      }
    }
    if (!sent.empty() && first_seen) {
      first.push_back(ms(first_event - sent.front()));
    }
  }
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["first_event_ms"] = percentile(first, 0.5);
}
BENCHMARK(BM_StreamRelay)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct StreamCost {
  double cpu_seconds = 0;
  std::size_t html_bytes = 0;
};

// Streams the typical reply in pieces of four characters (about 15,000) as fast as the fake
// model writes them.
StreamCost stream_typical_reply(std::chrono::milliseconds html_interval) {
  FakeModelServer model;
  TestServerOptions options{model.base_url()};
  options.chat_stream.html_interval = html_interval;
  TestServer server(options);
  const std::string id = server.create_session();
  testing_support::FakeStep step = testing_support::reply(bench_data::typical_reply(false));
  step.piece_chars = 4;
  model.push(step);
  const double start = process_cpu_seconds();
  EventStream stream(server.port(), {{"session_id", id}, {"message", "go"}});
  StreamCost cost;
  for (const testing_support::StreamEvent& event : stream.rest()) {
    if (event.name == "html") {
      cost.html_bytes += event.data.at("append").get_ref<const std::string&>().size() +
                         event.data.at("tail").get_ref<const std::string&>().size();
    }
  }
  cost.cpu_seconds = process_cpu_seconds() - start;
  return cost;
}

void BM_StreamWork(benchmark::State& state) {
  const std::size_t rendered =
      render::render_markdown_safe(bench_data::typical_reply(false)).size();
  StreamCost paced;
  StreamCost relay_only;
  for (auto _ : state) {
    paced = stream_typical_reply(std::chrono::milliseconds(50));
    relay_only = stream_typical_reply(std::chrono::hours(1));
  }
  state.counters["cpu_ms"] = paced.cpu_seconds * 1000;
  state.counters["relay_only_cpu_ms"] = relay_only.cpu_seconds * 1000;
  state.counters["cpu_vs_relay_only"] = paced.cpu_seconds / relay_only.cpu_seconds;
  state.counters["html_vs_rendered"] =
      static_cast<double>(paced.html_bytes) / static_cast<double>(rendered);
}
BENCHMARK(BM_StreamWork)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// How long the model connection stays open after the client closes: while the model streams a
// piece every 20 ms (`range(0)` 1) and while it is silent (0).
void BM_StreamStop(benchmark::State& state) {
  const bool streaming = state.range(0) == 1;
  std::vector<double> delays;
  for (auto _ : state) {
    FakeModelServer model;
    TestServer server(TestServerOptions{model.base_url()});
    const std::string id = server.create_session();
    testing_support::FakeStep step = testing_support::reply(std::string(4000, 'x'));
    if (streaming) {
      step.piece_delay = std::chrono::milliseconds(20);
    } else {
      step.hold = "silent";
    }
    model.push(step);
    Clock::time_point closed;
    {
      EventStream stream(server.port(), {{"session_id", id}, {"message", "go"}});
      if (streaming) {
        stream.next_named("reasoning");
      } else {
        while (model.held().empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
      closed = Clock::now();
      stream.close();
    }
    if (model.wait_for_client_closes(1, std::chrono::seconds(30))) {
      delays.push_back(ms(model.client_closes().front() - closed));
    }
  }
  state.SetLabel(streaming ? "while streaming" : "while silent");
  state.counters["p50_ms"] = percentile(delays, 0.5);
  state.counters["max_ms"] = percentile(delays, 1.0);
}
BENCHMARK(BM_StreamStop)->Arg(1)->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);

// A prompt of 8,192 tokens read in batches of 256 (33 progress chunks), one chunk every 20 ms
// as a server reading fast would send them; each progress event's arrival against the time the
// fake wrote its chunk.
void BM_ProgressRelay(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    FakeModelServer model;
    testing_support::FakeDiscovery discovery;
    discovery.kind = "llama.cpp";
    model.discovery().set(discovery);
    TestServer server(TestServerOptions{model.base_url()});
    server.get_json("/api/model");  // the program learns it talks to llama.cpp
    const std::string id = server.create_session();
    testing_support::FakeStep step = testing_support::reply("read");
    step.prompt_progress = testing_support::llama_cpp_progress(8192, 0, 256, 1);
    step.piece_delay = std::chrono::milliseconds(20);
    model.push(step);
    EventStream stream(server.port(), {{"session_id", id}, {"message", "go"}});
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;
    while (std::optional<testing_support::StreamEvent> event = stream.next()) {
      const auto now = Clock::now();
      if (event->name == "progress") {
        // The chunk it came from: the fake's writes begin with the progress chunks.
        const auto processed = event->data.at("processed").get<std::size_t>();
        arrivals.emplace_back(processed / 256 + (processed % 256 == 0 ? 0 : 1), now);
      }
    }
    const std::vector<Clock::time_point> writes = model.stream_writes();
    for (const auto& [chunk, at] : arrivals) {
      if (chunk < writes.size()) {
        latencies.push_back(ms(at - writes[chunk]));
      }
    }
  }
  state.counters["events"] = static_cast<double>(latencies.size());
  state.counters["p50_ms"] = percentile(latencies, 0.5);
  state.counters["p95_ms"] = percentile(latencies, 0.95);
  state.counters["max_ms"] = percentile(latencies, 1.0);
}
BENCHMARK(BM_ProgressRelay)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// What a page attached again to a turn got before its first html event.
struct Replay {
  double ms = 0;
  std::size_t content_bytes = 0;
  std::size_t html_bytes = 0;
};

// Streams the typical reply (after a short reasoning, so that it comes as content) with the
// model pausing half-way, drops the first connection once it has the first half, attaches
// again and times the replay; then lets the reply finish.
Replay reattach_half_way() {
  FakeModelServer model;
  TestServerOptions options{model.base_url()};
  options.chat_stream.resume_grace = std::chrono::minutes(10);
  TestServer server(options);
  const std::string id = server.create_session();
  const std::string answer = bench_data::typical_reply(false);
  testing_support::FakeStep step = testing_support::reply(answer);
  step.reasoning = "Let me explain.";
  step.piece_chars = 4;
  const std::size_t pieces_before_pause = answer.size() / 8;  // half the answer
  step.piece_hold = "rest";
  step.hold_after = 1 + 4 + pieces_before_pause;  // the role, the reasoning, half the answer
  model.push(step);
  {
    EventStream first(server.port(), {{"session_id", id}, {"message", "go"}, {"resume", true}});
    std::size_t content = 0;
    while (content < pieces_before_pause * 4) {
      const std::optional<testing_support::StreamEvent> event = first.next();
      if (!event) {
        return {};
      }
      if (event->name == "content") {
        content += event->data.at("text").get_ref<const std::string&>().size();
      }
    }
  }
  Replay replay;
  const auto start = Clock::now();
  EventStream again(server.port(), testing_support::GetStream{"/api/chat/stream/" + id});
  while (const std::optional<testing_support::StreamEvent> event = again.next()) {
    if (event->name == "content") {
      replay.content_bytes += event->data.at("text").get_ref<const std::string&>().size();
    } else if (event->name == "html") {
      replay.ms = ms(Clock::now() - start);
      replay.html_bytes = event->data.at("append").get_ref<const std::string&>().size() +
                          event->data.at("tail").get_ref<const std::string&>().size();
      break;
    }
  }
  model.release("rest");
  again.next_named("done");
  return replay;
}

void BM_StreamReattach(benchmark::State& state) {
  std::vector<double> times;
  Replay last;
  for (auto _ : state) {
    last = reattach_half_way();
    times.push_back(last.ms);
  }
  state.counters["replay_p50_ms"] = percentile(times, 0.5);
  state.counters["replay_max_ms"] = percentile(times, 1.0);
  state.counters["replayed_content_kb"] = static_cast<double>(last.content_bytes) / 1024;
  state.counters["replayed_html_kb"] = static_cast<double>(last.html_bytes) / 1024;
}
BENCHMARK(BM_StreamReattach)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
