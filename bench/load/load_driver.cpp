// Load checks of the whole server, run as a process of its own (bench/load/load_server) against a
// model server in this process that answers at once or after a fixed delay:
//   load_driver LOAD_SERVER chats          1,000 sessions, then 32 chats at once on 32 of them,
//                                          the history read while they all wait on the model
//   load_driver LOAD_SERVER soak SECONDS   a steady mix of every route; no error replies, and
//                                          memory grows no more than the transcripts held
//   load_driver LOAD_SERVER context        2,000 files / 50 MB loaded into five sessions: time
//                                          against tar, memory against the text, and the
//                                          history of one against a loopback transfer
// followed by --targets in `make bench` (bench/load/run.sh). Every request goes to 127.0.0.1;
// loops are bounded in time and count. Prints its findings and figures; exits 1 when a finding
// fails, or, with --targets, when a figure misses its target. Without --targets (the short runs
// in `make test`) the figures are only shown: on a loaded machine a slow figure is no fault.

#include "load/bench_support.h"
#include "support/temp_dir.h"
#include "text/json.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using bench_support::InstantModel;
using text::Json;
using namespace std::chrono_literals;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// What a check found: its findings, which must hold, and its figures, which count against their
// targets only when `targets` is set.
class Report {
 public:
  explicit Report(bool targets) : m_targets(targets) {}

  // A finding that must hold whatever the machine's load.
  void expect(const std::string& what, bool holds) {
    std::printf("%-66s %s\n", what.c_str(), holds ? "yes" : "NO");
    std::fflush(stdout);
    m_ok = m_ok && holds;
  }

  // A figure, with its target when targets count.
  void figure(const std::string& what, double value, const char* unit, double target, bool below) {
    if (!m_targets) {
      std::printf("%-66s %10.3f %s\n", what.c_str(), value, unit);
      std::fflush(stdout);
      return;
    }
    const bool met = below ? value <= target : value >= target;
    std::printf("%-66s %10.3f %-6s (target %s %g)%s\n", what.c_str(), value, unit,
                below ? "<=" : ">=", target, met ? "" : "  MISSED");
    std::fflush(stdout);
    m_ok = m_ok && met;
  }

  bool ok() const { return m_ok; }

 private:
  bool m_targets;
  bool m_ok = true;
};

// A launch folder with the page the static route serves.
void add_page(const testing_support::TempDir& dir) {
  dir.write_file("static/index.html", "<!doctype html><title>load</title>\n");
}

std::string new_session(httplib::Client& http) {
  auto result = http.Post("/api/session");
  if (!result || result->status != 200) {
    throw std::runtime_error("POST /api/session failed");
  }
  return Json::parse(result->body).at("session_id").get<std::string>();
}

httplib::Result post_json(httplib::Client& http, const char* path, const Json& body) {
  return http.Post(path, text::dump_json(body), "application/json");
}

// The bytes of transcript the server holds for `ids`, as its history route returns them.
std::size_t transcript_bytes(httplib::Client& http, const std::vector<std::string>& ids) {
  std::size_t total = 0;
  for (const auto& id : ids) {
    auto result = http.Get("/api/history/" + id);
    total += result && result->status == 200 ? result->body.size() : 0;
  }
  return total;
}

// In `make test` the model holds every answer until the history has been read a few times
// while all the chats wait on it, so that those reads are sure to happen however slowly the
// chats arrive; in `make bench` it answers each after 1 s, and the figures are timed.
bool check_chats(const std::string& program, bool targets) {
  constexpr int SESSIONS = 1000;
  constexpr int CHATS = 32;
  constexpr std::size_t READS_WHILE_HELD = 10;
  InstantModel model(targets ? 1000ms : 0ms, !targets);
  const testing_support::TempDir dir;
  add_page(dir);
  const bench_support::ChildServer server(program, dir.path(), model.base_url());
  auto http = server.client();
  std::vector<std::string> ids;
  for (int i = 0; i < SESSIONS; ++i) {
    ids.push_back(new_session(http));
  }

  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<double> finished(CHATS);
  std::vector<std::thread> chats;
  const auto start = Clock::now();
  for (int i = 0; i < CHATS; ++i) {
    chats.emplace_back([&, i] {
      auto own = server.client();
      auto result = post_json(
          own, "/api/chat", {{"session_id", ids[static_cast<std::size_t>(i)]}, {"message", "hi"}});
      if (!result || result->status != 200 || Json::parse(result->body)["response"] != "ok") {
        ++failed;
      }
      finished[static_cast<std::size_t>(i)] = seconds_since(start);
      ++done;
    });
  }
  // The history of a session without a turn, read again and again while the turns wait. Held,
  // the model is released once the reads are done, or once a chat has ended without it (a
  // failure), and the loop ends with the chats; timed, a time bound ends a run whose chats never
  // reach the model.
  std::vector<double> history_ms;
  while (done.load() < CHATS && (!targets || seconds_since(start) < 10.0)) {
    const auto asked = Clock::now();
    auto result = http.Get("/api/history/" + ids.back());
    if (!result || result->status != 200 || !result->body.starts_with(R"({"messages":[)")) {
      ++failed;
    }
    if (model.requests() == CHATS && done.load() == 0) {
      history_ms.push_back(seconds_since(asked) * 1000.0);
    }
    if (history_ms.size() >= READS_WHILE_HELD || done.load() > 0) {
      model.release();
    }
    std::this_thread::sleep_for(20ms);
  }
  model.release();
  for (auto& thread : chats) {
    thread.join();
  }
  const double total = *std::max_element(finished.begin(), finished.end());
  const double slowest_history =
      history_ms.empty() ? 1e9 : *std::max_element(history_ms.begin(), history_ms.end());
  std::printf("%d sessions created; %d chats at once against a model that %s\n", SESSIONS, CHATS,
              targets ? "takes 1 s" : "answers once the history has been read");
  Report report(targets);
  report.expect("all " + std::to_string(CHATS) + " chats answered, and no request failed",
                failed.load() == 0 && done.load() == CHATS);
  report.expect("the history read while all the chats wait on the model (" +
                    std::to_string(history_ms.size()) + " reads)",
                !history_ms.empty());
  if (targets) {  // held, the chats take as long as the reads do
    report.figure("all 32 chats answered within", total, "s", 2.0, true);
    report.figure("slowest history read while they wait", slowest_history, "ms", 50.0, true);
  }
  return report.ok();
}

// One worker of the soak: a steady mix of every route at about 20 rounds a second.
struct SoakWorker {
  std::vector<std::string> sessions;
  std::size_t requests = 0;
  std::vector<std::string> errors;

  void fail(const std::string& what, const httplib::Result& result) {
    errors.push_back(what + ": " +
                     (result ? std::to_string(result->status) + " " + result->body.substr(0, 200)
                             : httplib::to_string(result.error())));
  }

  void round(httplib::Client& http, std::size_t i, std::mutex& mutex) {
    if (i % 20 == 0) {
      auto result = http.Post("/api/session");
      ++requests;
      if (!result || result->status != 200) {
        fail("session", result);
        return;
      }
      const std::lock_guard lock(mutex);
      sessions.push_back(Json::parse(result->body).at("session_id").get<std::string>());
    }
    if (sessions.empty()) {
      return;
    }
    const std::string id = sessions[(i * 7) % sessions.size()];
    auto chat = post_json(http, "/api/chat", {{"session_id", id}, {"message", "question " + id}});
    if (!chat || chat->status != 200 || Json::parse(chat->body)["response"] != "ok") {
      fail("chat", chat);
    }
    auto history = http.Get("/api/history/" + sessions[(i * 13) % sessions.size()]);
    if (!history || history->status != 200 || !history->body.starts_with("{\"messages\":[{")) {
      fail("history", history);
    }
    auto page = http.Get(i % 2 == 0 ? "/" : "/index.html");
    if (!page || page->status != 200) {
      fail("page", page);
    }
    requests += 3;
    if (i % 50 == 25 || i % 50 == 40) {
      const bool load = i % 50 == 25;
      auto context = post_json(http, "/api/context", {{"session_id", id}, {"load_context", load}});
      ++requests;
      if (!context || context->status != 200 || Json::parse(context->body)["loaded"] != load) {
        fail("context", context);
      }
    }
  }
};

bool check_soak(const std::string& program, double duration, bool targets) {
  constexpr int WORKERS = 4;
  const auto round_time = 50ms;
  const InstantModel model;
  const testing_support::TempDir dir;
  add_page(dir);
  const std::size_t context_size =
      bench_support::write_context_folder(dir.path() / "context_files", 10, 100 * 1024);
  const bench_support::ChildServer server(program, dir.path(), model.base_url());

  std::mutex mutex;  // guards the workers' session lists while the main thread reads them
  std::vector<SoakWorker> workers(WORKERS);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (auto& worker : workers) {
    threads.emplace_back([&] {
      auto http = server.client();
      auto next = Clock::now();
      for (std::size_t i = 0; seconds_since(start) < duration; ++i) {
        worker.round(http, i, mutex);
        next += round_time;
        std::this_thread::sleep_until(next);
      }
    });
  }
  auto all_sessions = [&] {
    const std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    for (const auto& worker : workers) {
      ids.insert(ids.end(), worker.sessions.begin(), worker.sessions.end());
    }
    return ids;
  };
  // Measure from a warm server: its threads, arenas and caches are in place by then.
  const double warm_up = std::min(10.0, duration / 6.0);
  std::this_thread::sleep_for(std::chrono::duration<double>(warm_up));
  auto http = server.client();
  const std::size_t rss_start = server.resident();
  const std::size_t heap_start = server.heap();
  const std::size_t held_start = transcript_bytes(http, all_sessions());
  for (auto& thread : threads) {
    thread.join();
  }
  const double elapsed = seconds_since(start);
  const std::size_t rss_end = server.resident();
  const std::size_t heap_end = server.heap();
  const std::vector<std::string> ids = all_sessions();
  const std::size_t held_end = transcript_bytes(http, ids);

  std::size_t requests = 0;
  std::size_t errors = 0;
  for (const auto& worker : workers) {
    requests += worker.requests;
    errors += worker.errors.size();
    for (std::size_t e = 0; e < std::min<std::size_t>(worker.errors.size(), 3); ++e) {
      std::printf("  error: %s\n", worker.errors[e].c_str());
    }
  }
  auto mb = [](std::size_t bytes) { return static_cast<double>(bytes) / 1e6; };
  const double held = mb(held_end) - mb(held_start);
  std::printf(
      "soak of %.0f s: %zu requests (%.0f/s) over %zu sessions, %zu chats to the model, "
      "context text %zu bytes\n",
      elapsed, requests, static_cast<double>(requests) / elapsed, ids.size(), model.requests(),
      context_size);
  std::printf(
      "from %.0f s on: transcripts held %.1f -> %.1f MB; server heap in use %.1f -> %.1f "
      "MB; resident %.1f -> %.1f MB\n",
      warm_up, mb(held_start), mb(held_end), mb(heap_start), mb(heap_end), mb(rss_start),
      mb(rss_end));
  Report report(targets);
  report.expect("no error replies (" + std::to_string(errors) + ")", errors == 0);
  // Each stored entry costs its text and about 150 bytes besides (its shared block and its slot
  // in the list): a quarter on top of the text for this mix of contexts and short messages.
  report.figure("heap growth / transcript growth", (mb(heap_end) - mb(heap_start)) / held, "x",
                1.25, true);
  std::printf("resident growth / transcript growth: %.2f (the allocator keeps some freed memory)\n",
              (mb(rss_end) - mb(rss_start)) / held);
  return report.ok();
}

bool check_context(const std::string& program, bool targets) {
  constexpr std::size_t FILES = 2000;
  constexpr std::size_t TOTAL = 50U * 1024U * 1024U;
  constexpr int LOADS = 5;
  const testing_support::TempDir dir;
  add_page(dir);
  const std::filesystem::path context_dir = dir.path() / "context_files";
  const std::size_t text_size = bench_support::write_context_folder(context_dir, FILES, TOTAL);
  const bench_support::ChildServer server(program, dir.path(), "http://127.0.0.1:9/v1");
  auto http = server.client();

  const std::string tar =
      "tar -cf - -C '" + dir.path().string() + "' context_files | wc -c >/dev/null";
  std::vector<double> tar_s;
  for (int i = 0; i < 4; ++i) {
    const auto start = Clock::now();
    if (std::system(tar.c_str()) != 0) {
      throw std::runtime_error("tar failed");
    }
    if (i > 0) {  // the first run warms the page cache for both
      tar_s.push_back(seconds_since(start));
    }
  }

  std::vector<std::string> ids;
  std::vector<double> load_s;
  const std::size_t rss_before = server.resident();
  for (int i = 0; i < LOADS; ++i) {
    ids.push_back(new_session(http));
    const auto start = Clock::now();
    auto result =
        post_json(http, "/api/context", {{"session_id", ids.back()}, {"load_context", true}});
    load_s.push_back(seconds_since(start));
    if (!result || result->status != 200 || Json::parse(result->body)["loaded"] != true) {
      throw std::runtime_error("context loading failed");
    }
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t rss_after = server.resident();

  std::vector<double> history_s;
  std::vector<double> loopback_s;
  std::size_t history_size = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    history_size = bench_support::fetch(server.port(), "/api/history/" + ids[0]);
    history_s.push_back(seconds_since(start));
    loopback_s.push_back(bench_support::loopback_seconds(history_size));
  }

  std::printf("context folder: %zu files, %.1f MB of text\n", FILES,
              static_cast<double>(text_size) / 1e6);
  std::printf("tar -cf - DIR | wc -c: median %.3f s; loading into a session: median %.3f s\n",
              median(tar_s), median(load_s));
  Report report(targets);
  report.figure("context loading time / tar time", median(load_s) / median(tar_s), "x", 1.5, true);
  std::printf("server memory %.1f MB -> %.1f MB after %d loads\n",
              static_cast<double>(rss_before) / 1e6, static_cast<double>(rss_after) / 1e6, LOADS);
  report.figure("memory of five loaded sessions / their texts",
                (static_cast<double>(rss_after) - static_cast<double>(rss_before)) /
                    (LOADS * static_cast<double>(text_size)),
                "x", 1.5, true);
  std::printf("history of a %.1f MB transcript: median %.3f s; loopback transfer: median %.3f s\n",
              static_cast<double>(history_size) / 1e6, median(history_s), median(loopback_s));
  report.figure("history time / loopback time", median(history_s) / median(loopback_s), "x", 2.0,
                true);
  return report.ok();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: load_driver LOAD_SERVER chats|soak SECONDS|context [--targets]\n";
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool targets = !args.empty() && args.back() == "--targets";
  if (targets) {
    args.pop_back();
  }
  if (args.size() < 2) {
    std::cerr << usage;
    return 2;
  }
  const std::string& program = args[0];
  const std::string& check = args[1];
  try {
    bool ok = false;
    if (check == "chats" && args.size() == 2) {
      ok = check_chats(program, targets);
    } else if (check == "soak" && args.size() == 3) {
      ok = check_soak(program, std::clamp(std::atof(args[2].c_str()), 1.0, 3600.0), targets);
    } else if (check == "context" && args.size() == 2) {
      ok = check_context(program, targets);
    } else {
      std::cerr << usage;
      return 2;
    }
    return ok ? 0 : 1;
  } catch (const std::exception& error) {
    std::cerr << "load_driver: " << error.what() << '\n';
    return 1;
  }
}
