// The server's own costs for small and large transcripts (100 KB and 50 MB): loading the context
// folder, assembling the stored messages into a list and into a model request, the history reply
// over a socket, the chat turn's overhead around a model that answers at once, and memory per
// session and per loaded context. Transfers are compared with moving the same bytes over a
// loopback socket, and context loading with the floor program (bench/context_floor.c), which
// only reads the same files into one fresh buffer. The account check's cost per connection is
// measured alone and within a whole connection carrying one small request.

#include "agent/agent_turn.h"
#include "app/peer_account.h"
#include "app/session_store.h"
#include "load/bench_support.h"
#include "model/model_request.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using text::Json;

constexpr std::int64_t SMALL = 100 * 1024;
constexpr std::int64_t LARGE = 50 * 1024 * 1024;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

double median_loopback_ms(std::size_t bytes) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(bench_support::loopback_seconds(bytes) * 1000.0);
  }
  return median(runs);
}

// Files for a context text of about `bytes`: 2,000 files for the large one, as in the
// context-loading target, 10 for the small one.
std::size_t files_for(std::int64_t bytes) {
  return bytes >= LARGE ? 2000 : 10;
}

// An in-process server with an instant model, and a session whose transcript holds a context
// of the given size. Built once per size and kept for the run: building the large one takes a
// few seconds.
struct LoadedServer {
  explicit LoadedServer(std::int64_t bytes)
      : server(testing_support::TestServerOptions{model.base_url()}) {
    bench_support::write_context_folder(server.context_dir(), files_for(bytes),
                                        static_cast<std::size_t>(bytes));
    id = server.create_session();
    auto result = server.post_json("/api/context", {{"session_id", id}, {"load_context", true}});
    if (!result || result->status != 200) {
      throw std::runtime_error("loading the context failed");
    }
  }
  bench_support::InstantModel model;
  testing_support::TestServer server;
  std::string id;
};

LoadedServer& loaded_server(std::int64_t bytes) {
  static std::map<std::int64_t, std::unique_ptr<LoadedServer>> servers;
  auto& entry = servers[bytes];
  if (!entry) {
    entry = std::make_unique<LoadedServer>(bytes);
  }
  return *entry;
}

// A system prompt, a context of `bytes` and twenty short messages.
void fill(transcript::Transcript& transcript, std::int64_t bytes) {
  transcript.append(Json{{"role", "system"}, {"content", app::SYSTEM_INSTRUCTION}});
  transcript.append(
      Json{{"role", "user"}, {"content", std::string(static_cast<std::size_t>(bytes), 'n')}});
  for (int i = 0; i < 20; ++i) {
    transcript.append(Json{{"role", i % 2 == 0 ? "user" : "assistant"},
                           {"content", "message " + std::to_string(i)}});
  }
}

void set_bytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

// Heap per fresh session: the map entry, the session and its transcript (the system prompt's
// text is shared by all sessions).
void BM_MemoryPerSession(benchmark::State& state) {
  constexpr std::size_t SESSIONS = 20000;
  for (auto _ : state) {
    app::SessionStore store;
    const std::size_t before = bench_support::heap_bytes();
    for (std::size_t i = 0; i < SESSIONS; ++i) {
      benchmark::DoNotOptimize(store.create_session());
    }
    const std::size_t after = bench_support::heap_bytes();
    state.counters["bytes_per_session"] =
        static_cast<double>(after - before) / static_cast<double>(SESSIONS);
  }
}
BENCHMARK(BM_MemoryPerSession)->Iterations(1)->Unit(benchmark::kMillisecond);

// Five sessions that each loaded the 50 MB context folder: heap and resident memory grown,
// against the five texts.
void BM_MemoryOfLoadedContexts(benchmark::State& state) {
  constexpr int LOADS = 5;
  for (auto _ : state) {
    bench_support::InstantModel model;
    testing_support::TestServer server(testing_support::TestServerOptions{model.base_url()});
    const std::size_t text = bench_support::write_context_folder(
        server.context_dir(), files_for(LARGE), static_cast<std::size_t>(LARGE));
    const std::size_t heap_before = bench_support::heap_bytes();
    const std::size_t rss_before = bench_support::resident_bytes();
    for (int i = 0; i < LOADS; ++i) {
      const std::string id = server.create_session();
      server.post_json("/api/context", {{"session_id", id}, {"load_context", true}});
    }
    const double texts = static_cast<double>(LOADS) * static_cast<double>(text);
    state.counters["heap_per_text"] =
        (static_cast<double>(bench_support::heap_bytes()) - static_cast<double>(heap_before)) /
        texts;
    state.counters["rss_per_text"] =
        (static_cast<double>(bench_support::resident_bytes()) - static_cast<double>(rss_before)) /
        texts;
    state.counters["text_MB"] = static_cast<double>(text) / 1e6;
  }
}
BENCHMARK(BM_MemoryOfLoadedContexts)->Iterations(1)->Unit(benchmark::kMillisecond);

// Median wall-clock and processor milliseconds of the floor program over the context folder
// `dir`; zeros when it fails.
struct FloorTimes {
  double wall_ms = 0.0;
  double cpu_ms = 0.0;
};

FloorTimes floor_times(const std::filesystem::path& dir) {
  const std::string command = std::string(CONTEXT_FLOOR) + " '" + dir.string() + "' 9";
  FILE* pipe = ::popen(command.c_str(), "r");
  FloorTimes times;
  if (pipe == nullptr) {
    return times;
  }
  if (std::fscanf(pipe, "floor_ms %lf cpu_ms %lf", &times.wall_ms, &times.cpu_ms) != 2) {
    times = {};
  }
  ::pclose(pipe);
  return times;
}

// Processor time of this whole process (every thread), in milliseconds: on a busy machine it
// shows the work done where wall-clock time mostly shows the waiting.
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// POST /api/context of 2,000 files / 52 MB into a fresh session, against the floor program on
// the same folder, run right after on the same machine.
void BM_ContextLoad(benchmark::State& state) {
  bench_support::InstantModel model;
  testing_support::TestServer server(testing_support::TestServerOptions{model.base_url()});
  const std::size_t text = bench_support::write_context_folder(
      server.context_dir(), files_for(state.range(0)), static_cast<std::size_t>(state.range(0)));
  const std::string warm = server.create_session();  // the first read fills the page cache
  server.post_json("/api/context", {{"session_id", warm}, {"load_context", true}});
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = server.create_session();
    state.ResumeTiming();
    const double cpu_start = process_cpu_ms();
    const auto start = Clock::now();
    auto result = server.post_json("/api/context", {{"session_id", id}, {"load_context", true}});
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu_runs.push_back(process_cpu_ms() - cpu_start);
    // Every file must have loaded: the limits per file and per load leave this folder whole.
    const auto entries = server.service().sessions.find(id)->messages.snapshot();
    if (!result || result->status != 200 || entries.size() != 3 ||
        entries[1].content_chars < text) {
      state.SkipWithError("loading the context failed");
      return;
    }
  }
  set_bytes(state, text);
  const FloorTimes floor = floor_times(server.context_dir());
  state.counters["median_ms"] = median(runs);
  state.counters["floor_ms"] = floor.wall_ms;
  state.counters["x_floor"] = floor.wall_ms > 0 ? median(runs) / floor.wall_ms : 0.0;
  state.counters["cpu_ms"] = median(cpu_runs);
  state.counters["floor_cpu_ms"] = floor.cpu_ms;
  state.counters["x_floor_cpu"] = floor.cpu_ms > 0 ? median(cpu_runs) / floor.cpu_ms : 0.0;
  state.counters["text_MB"] = static_cast<double>(text) / 1e6;
}
BENCHMARK(BM_ContextLoad)
    ->Arg(SMALL)
    ->Arg(LARGE)
    ->Iterations(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TranscriptList(benchmark::State& state) {
  transcript::Transcript transcript;
  fill(transcript, state.range(0));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out;
    transcript.write_json_list(out);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_TranscriptList)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

void BM_RequestBody(benchmark::State& state) {
  transcript::Transcript transcript;
  fill(transcript, state.range(0));
  const std::string tools = text::dump_json(Json::array({{{"type", "function"}}}));
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string body = model::ModelRequest(model::MODEL, transcript, tools, "auto").text();
    size = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  set_bytes(state, size);
}
BENCHMARK(BM_RequestBody)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

// GET /api/history over a fresh connection, read whole, against the same bytes over a plain
// loopback connection.
void BM_HistoryReply(benchmark::State& state) {
  LoadedServer& loaded = loaded_server(state.range(0));
  const std::string path = "/api/history/" + loaded.id;
  std::size_t size = 0;
  std::vector<double> runs;
  for (auto _ : state) {
    const auto start = Clock::now();
    size = bench_support::fetch(loaded.server.port(), path);
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  set_bytes(state, size);
  const double loopback = median_loopback_ms(size);
  state.counters["median_ms"] = median(runs);
  state.counters["loopback_ms"] = loopback;
  state.counters["x_loopback"] = median(runs) / loopback;
}
BENCHMARK(BM_HistoryReply)->Arg(SMALL)->Arg(LARGE)->Unit(benchmark::kMillisecond);

// One chat turn against a model that answers at once: the latency less the model's own time,
// which leaves the server's work and the transfers. The turn's request is compared with
// writing it to a loopback socket.
void BM_ChatTurnOverhead(benchmark::State& state) {
  LoadedServer& loaded = loaded_server(state.range(0));
  auto http = loaded.server.client();
  http.set_tcp_nodelay(true);
  const std::string body = text::dump_json(Json{{"session_id", loaded.id}, {"message", "hi"}});
  std::vector<double> overheads;
  for (auto _ : state) {
    const auto model_before = loaded.model.answer_time();
    const auto start = Clock::now();
    auto result = http.Post("/api/chat", body, "application/json");
    const auto latency = Clock::now() - start;
    if (!result || result->status != 200) {
      state.SkipWithError("the chat failed");
      return;
    }
    const auto overhead = latency - (loaded.model.answer_time() - model_before);
    overheads.push_back(std::chrono::duration<double, std::milli>(overhead).count());
    state.SetIterationTime(std::chrono::duration<double>(overhead).count());
  }
  app::Service& service = loaded.server.service();
  const std::size_t request =
      model::ModelRequest(service.client.model(), service.sessions.find(loaded.id)->messages,
                          service.catalogue.tools_json(), "auto")
          .size();
  const double loopback = median_loopback_ms(request);
  state.counters["median_ms"] = median(overheads);
  state.counters["request_MB"] = static_cast<double>(request) / 1e6;
  state.counters["loopback_ms"] = loopback;
  state.counters["x_loopback"] = median(overheads) / loopback;
}
BENCHMARK(BM_ChatTurnOverhead)
    ->Arg(SMALL)
    ->Arg(LARGE)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The account check alone: asking the kernel who owns the client end of an accepted loopback
// connection, as the front does for every connection before reading from it.
void BM_PeerAccountLookup(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
  const int accepted = ::accept(listener, nullptr, nullptr);
  for (auto _ : state) {
    if (app::loopback_peer_uid(accepted) != ::geteuid()) {
      state.SkipWithError("the lookup failed");
      break;
    }
  }
  ::close(accepted);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_PeerAccountLookup)->Unit(benchmark::kMicrosecond);

// A whole connection, account check included: connect, GET the page, read the reply until the
// server closes.
void BM_ConnectionWithOneRequest(benchmark::State& state) {
  const testing_support::TestServer server;
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto _ : state) {
    if (testing_support::status_of(testing_support::raw_exchange(server.port(), request)) != 200) {
      state.SkipWithError("the request failed");
      break;
    }
  }
}
BENCHMARK(BM_ConnectionWithOneRequest)->Unit(benchmark::kMicrosecond);

}  // namespace
