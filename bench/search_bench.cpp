// The context search over a generated course folder of 2,000 Markdown files, 20 MB (headings,
// prose, fenced code, display maths): attaching it cold (walk, read, split, index), attaching
// it again with nothing changed, picking up one changed file, and a question's query and packing
// (p50, p95), with the index's memory against the text's size; ripgrep counting one word's
// matches over the same folder is the floor.

#include "app/context_search.h"
#include "app/session_store.h"
#include "model/model_request.h"
#include "search/index.h"
#include "support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_COUNT = 2000;
constexpr std::size_t FILE_BYTES = 10'000;
// 35 % of a window of 8,192 tokens, the budget a turn packs passages into when the window is
// unknown.
constexpr std::size_t BUDGET_TOKENS = 8192 * 35 / 100;
// The word the ripgrep floor counts, one of the course's rarer ones.
constexpr std::size_t FLOOR_WORD = 700;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time this thread has used, in milliseconds: what a run costs on one core, whatever
// else the machine is doing.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) {
    return 0.0;
  }
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Made-up words of two to four syllables; their use follows a Zipf law, so a few are in every
// passage and most in few.
class Vocabulary {
 public:
  Vocabulary() {
    const std::array<const char*, 24> syllables = {
        "ka", "lo",  "mi",  "ne",  "tra", "sul", "vor", "pe", "dri", "gan", "to", "sei",
        "ru", "bal", "fen", "qui", "mo",  "zer", "lan", "cu", "ter", "phi", "os", "em"};
    std::mt19937 random(7);
    while (m_words.size() < 6000) {
      std::string word;
      const int parts = 2 + static_cast<int>(random() % 3);
      for (int i = 0; i < parts; ++i) {
        word += syllables[random() % syllables.size()];
      }
      m_words.push_back(word);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < m_words.size(); ++i) {
      weights.push_back(1.0 / static_cast<double>(i + 1));
    }
    m_pick = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& word(std::size_t i) const { return m_words[i]; }
  const std::string& any(std::mt19937& random) { return m_words[m_pick(random)]; }

 private:
  std::vector<std::string> m_words;
  std::discrete_distribution<std::size_t> m_pick;
};

std::string sentence(Vocabulary& words, std::mt19937& random) {
  std::string out;
  const int count = 8 + static_cast<int>(random() % 12);
  for (int i = 0; i < count; ++i) {
    out += (i == 0 ? "" : " ") + words.any(random);
  }
  return out + ". ";
}

// One file of about FILE_BYTES: a title, sections and subsections of paragraphs, and now and
// then a code block (with "#" lines) or a display formula.
std::string course_file(std::size_t n, Vocabulary& words, std::mt19937& random, int version) {
  std::string out = "---\ntitle: Lecture " + std::to_string(n) + "\n---\n# " + words.any(random) +
                    " " + words.any(random) + " " + std::to_string(version) + "\n\n";
  int section = 0;
  while (out.size() < FILE_BYTES) {
    if (section % 3 == 0) {
      out += "## " + words.any(random) + " " + words.any(random) + "\n\n";
    } else {
      out += "### " + words.any(random) + "\n\n";
    }
    ++section;
    const int paragraphs = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < paragraphs; ++p) {
      const int sentences = 2 + static_cast<int>(random() % 4);
      for (int s = 0; s < sentences; ++s) {
        out += sentence(words, random);
      }
      out += "\n\n";
    }
    if (random() % 4 == 0) {
      out += "```python\n# " + words.any(random) + "\ndef " + words.any(random) +
             "(x):\n    return x * 2\n```\n\n";
    }
    if (random() % 5 == 0) {
      out += "$$\n\\int_0^1 " + words.any(random) + "(x)\\,dx = \\frac{1}{2}\n$$\n\n";
    }
  }
  return out;
}

fs::path file_path(std::size_t n) {
  return fs::path("unit" + std::to_string(n % 40)) / ("lecture-" + std::to_string(n) + ".md");
}

struct Course {
  Course() {
    std::mt19937 random(11);
    for (std::size_t n = 0; n < FILE_COUNT; ++n) {
      const std::string text = course_file(n, words, random, 0);
      dir.write_file(file_path(n), text);
      bytes += text.size();
    }
    for (int q = 0; q < 64; ++q) {
      // A student's question: a few of the course's words among common ones.
      questions.push_back("What does " + words.any(random) + " mean for " +
                          words.word(50 + random() % 2000) + " and the " +
                          words.word(200 + random() % 4000) + "?");
    }
  }
  Vocabulary words;
  testing_support::TempDir dir;
  std::size_t bytes = 0;
  std::vector<std::string> questions;
};

Course& course() {
  static Course c;
  return c;
}

// Discards what the index writes on the console (nothing is skipped in this folder).
struct Quiet {
  std::ostringstream out;
  text::Console console{out};
};

void BM_SearchAttachCold(benchmark::State& state) {
  Course& c = course();
  Quiet quiet;
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  search::RefreshReport report;
  search::IndexMemory memory;
  std::int64_t sqlite_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = sqlite3_memory_used();
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    auto index = std::make_unique<search::Index>();
    report = index->attach(c.dir.path(), quiet.console);
    runs.push_back(ms_since(start));
    cpu_runs.push_back(thread_cpu_ms() - cpu_start);
    memory = index->memory();
    sqlite_bytes = sqlite3_memory_used() - before;
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  if (report.files != FILE_COUNT) {
    state.SkipWithError("not every file was indexed");
    return;
  }
  const auto text = static_cast<double>(c.bytes);
  state.counters["median_ms"] = percentile(runs, 0.5);
  state.counters["cpu_ms"] = percentile(cpu_runs, 0.5);
  state.counters["text_MB"] = text / 1e6;
  state.counters["passages"] = static_cast<double>(report.passages);
  state.counters["sqlite_MB"] = static_cast<double>(sqlite_bytes) / 1e6;
  state.counters["db_MB"] = static_cast<double>(memory.database_bytes) / 1e6;
  state.counters["texts_MB"] = static_cast<double>(memory.text_bytes) / 1e6;
  state.counters["x_text"] =
      static_cast<double>(static_cast<std::size_t>(sqlite_bytes) + memory.text_bytes) / text;
}
BENCHMARK(BM_SearchAttachCold)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

search::Index& attached() {
  static const std::unique_ptr<search::Index> index = [] {
    Quiet quiet;
    auto made = std::make_unique<search::Index>();
    made->attach(course().dir.path(), quiet.console);
    return made;
  }();
  return *index;
}

void BM_SearchAttachUnchanged(benchmark::State& state) {
  search::Index& index = attached();
  Quiet quiet;
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    const auto report = index.attach(course().dir.path(), quiet.console);
    runs.push_back(ms_since(start));
    cpu_runs.push_back(thread_cpu_ms() - cpu_start);
    if (report.unchanged != FILE_COUNT) {
      state.SkipWithError("a file was read again");
      return;
    }
  }
  state.counters["median_ms"] = percentile(runs, 0.5);
  state.counters["p95_ms"] = percentile(runs, 0.95);
  state.counters["cpu_p95_ms"] = percentile(cpu_runs, 0.95);
}
BENCHMARK(BM_SearchAttachUnchanged)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SearchOneFileChanged(benchmark::State& state) {
  Course& c = course();
  search::Index& index = attached();
  Quiet quiet;
  std::mt19937 random(13);
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  int version = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t n = random() % FILE_COUNT;
    c.dir.write_file(file_path(n), course_file(n, c.words, random, version++));
    state.ResumeTiming();
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    const auto report = index.refresh(quiet.console);
    runs.push_back(ms_since(start));
    cpu_runs.push_back(thread_cpu_ms() - cpu_start);
    if (report.changed != 1) {
      state.SkipWithError("the changed file was not picked up");
      return;
    }
  }
  state.counters["median_ms"] = percentile(runs, 0.5);
  state.counters["p95_ms"] = percentile(runs, 0.95);
  state.counters["cpu_p95_ms"] = percentile(cpu_runs, 0.95);
}
BENCHMARK(BM_SearchOneFileChanged)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

// ripgrep counting one word's matches over the folder, in milliseconds (the median of five).
double ripgrep_ms(const fs::path& dir, const std::string& word) {
  const std::string command =
      "rg --count-matches '" + word + "' '" + dir.string() + "' > /dev/null";
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) == -1) {
      return 0.0;
    }
    runs.push_back(ms_since(start));
  }
  return percentile(runs, 0.5);
}

void BM_SearchQueryAndPack(benchmark::State& state) {
  Course& c = course();
  search::Index& index = attached();
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  std::size_t question = 0;
  std::size_t packed = 0;
  for (auto _ : state) {
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    const auto passages = search::pack_passages(
        index.query(c.questions[question++ % c.questions.size()]), BUDGET_TOKENS);
    runs.push_back(ms_since(start));
    cpu_runs.push_back(thread_cpu_ms() - cpu_start);
    packed += passages.size();
    benchmark::DoNotOptimize(passages.data());
  }
  const auto start = Clock::now();
  benchmark::DoNotOptimize(index.query(c.words.word(FLOOR_WORD)).data());
  const double one_word_ms = ms_since(start);
  const double floor = ripgrep_ms(c.dir.path(), c.words.word(FLOOR_WORD));
  state.counters["p50_ms"] = percentile(runs, 0.5);
  state.counters["p95_ms"] = percentile(runs, 0.95);
  state.counters["cpu_p95_ms"] = percentile(cpu_runs, 0.95);
  state.counters["passages_packed"] =
      static_cast<double>(packed) / static_cast<double>(runs.size());
  state.counters["one_word_ms"] = one_word_ms;
  state.counters["rg_ms"] = floor;
  state.counters["p95_x_rg"] = floor > 0 ? percentile(runs, 0.95) / floor : 0.0;
}
BENCHMARK(BM_SearchQueryAndPack)->Iterations(640)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a searching turn adds before its request goes to the model: the refresh of the shared
// index (nothing changed), the query, the packing into 35 % of an 8,192-token window, the block,
// and the request body built with the block in place of the last user message.
void BM_SearchTurnAddedTime(benchmark::State& state) {
  Course& c = course();
  Quiet quiet;
  app::FolderSearch folder(c.dir.path());
  folder.attach(quiet.console);
  app::Session session;
  session.messages.append(text::Json{{"role", "system"}, {"content", app::SYSTEM_INSTRUCTION}});
  for (std::size_t turn = 0; turn < 10; ++turn) {
    session.messages.append(text::Json{{"role", "user"}, {"content", c.questions[turn]}});
    session.messages.append(text::Json{{"role", "assistant"}, {"content", std::string(2000, 'a')}});
  }
  std::vector<double> runs;
  std::vector<double> cpu_runs;
  std::size_t question = 0;
  for (auto _ : state) {
    const std::string& message = c.questions[question++ % c.questions.size()];
    session.messages.append(text::Json{{"role", "user"}, {"content", message}});
    const double cpu_start = thread_cpu_ms();
    const auto start = Clock::now();
    const app::TurnSearch turn =
        app::prepare_search_for_turn(folder, session, message, 8192, quiet.console);
    const model::ModelRequest request("model", session.messages, "[]", "auto",
                                      model::ReplyMode::Streamed, &turn.content);
    benchmark::DoNotOptimize(request.size());
    runs.push_back(ms_since(start));
    cpu_runs.push_back(thread_cpu_ms() - cpu_start);
    session.messages.append(text::Json{{"role", "assistant"}, {"content", "ok"}});
  }
  state.counters["p50_ms"] = percentile(runs, 0.5);
  state.counters["p95_ms"] = percentile(runs, 0.95);
  state.counters["cpu_p95_ms"] = percentile(cpu_runs, 0.95);
}
BENCHMARK(BM_SearchTurnAddedTime)->Iterations(320)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
