// Rendering of replies: a long ordinary reply, the same reply rendered while it streams in, and
// the hostile shapes that the converter's guards exist for, each at 16 KB, 64 KB and 1 MB.

#include "render/render.h"
#include "render/stream_render.h"
#include "typical_reply.h"

#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <functional>
#include <string>

namespace {

using bench_data::typical_reply;

void run(benchmark::State& state, const std::string& md) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(render::render_markdown_safe(md));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(md.size()));
}

void BM_TypicalReply(benchmark::State& state) {
  const std::string md = typical_reply(false);
  run(state, md);
}
BENCHMARK(BM_TypicalReply)->Unit(benchmark::kMillisecond);

void BM_TypicalReplyWithMath(benchmark::State& state) {
  const std::string md = typical_reply(true);
  run(state, md);
}
BENCHMARK(BM_TypicalReplyWithMath)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread: the machine may be busy with other work.
double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The typical reply fed in 15,000 pieces, taking an html update, when one is due, after every
// `range(0)` pieces (1: a model slower than 20 pieces a second, for which the route would send
// an update for every piece), then finishing. Counters: the html bytes sent against the size of the
// whole rendering, and the CPU time against rendering the whole reply once (time_vs_once).
void BM_StreamedTypicalReply(benchmark::State& state) {
  constexpr std::size_t PIECES = 15000;
  const std::string md = typical_reply(false);
  const std::size_t piece = (md.size() + PIECES - 1) / PIECES;
  const auto pieces_per_update = static_cast<std::size_t>(state.range(0));
  const std::size_t rendered = render::render_markdown_safe(md).size();
  const double once_start = thread_cpu_seconds();
  constexpr int ONCE_RUNS = 20;
  for (int i = 0; i < ONCE_RUNS; ++i) {
    benchmark::DoNotOptimize(render::render_markdown_safe(md));
  }
  const double once = (thread_cpu_seconds() - once_start) / ONCE_RUNS;
  std::size_t html_bytes = 0;
  double streamed = 0;
  for (auto _ : state) {
    const double start = thread_cpu_seconds();
    render::StreamRenderer renderer;
    html_bytes = 0;
    std::size_t fed = 0;
    for (std::size_t pos = 0; pos < md.size(); pos += piece) {
      renderer.feed(std::string_view(md).substr(pos, piece));
      if (++fed % pieces_per_update == 0 && renderer.update_due()) {
        const render::HtmlUpdate update = renderer.take_update();
        html_bytes += update.append.size() + update.tail.size();
      }
    }
    const render::HtmlUpdate last = renderer.finish();
    html_bytes += last.append.size();
    streamed += thread_cpu_seconds() - start;
  }
  state.counters["html_vs_rendered"] =
      static_cast<double>(html_bytes) / static_cast<double>(rendered);
  state.counters["time_vs_once"] = streamed / static_cast<double>(state.iterations()) / once;
}
BENCHMARK(BM_StreamedTypicalReply)->Arg(1)->Arg(15)->Arg(150)->Unit(benchmark::kMillisecond);

// `md` followed by as many copies of `unit` as fit in `size` bytes.
std::string repeat(std::string_view unit, std::size_t size, std::string md = {}) {
  while (md.size() + unit.size() <= size) {
    md += unit;
  }
  return md;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
};

const std::array<Shape, 9> SHAPES = {{
    {"nested brackets after a reference",
     [](std::size_t size) {
       const std::size_t n = (size - 11) / 2;
       return "[x]: /foo\n\n" + std::string(n, '[') + "a" + std::string(n, ']');
     }},
    {"table as wide as long",
     [](std::size_t size) {
       const std::size_t columns = size / 8;
       std::string md = repeat("|a", 2 * columns) + "|\n" + repeat("|---", 4 * columns) + "|\n";
       return repeat("|\n", size, md);
     }},
    {"one long reference used on every line",
     [](std::size_t size) {
       return repeat("[x]\n", size, "[x]: /" + std::string(size / 2, 'u') + "\n\n");
     }},
    {"link openers on lines", [](std::size_t size) { return repeat("]([\n", size); }},
    {"processing instruction openers", [](std::size_t size) { return repeat("<?", size, "x"); }},
    {"CDATA openers", [](std::size_t size) { return repeat("<![CDATA[", size); }},
    {"empty images in brackets", [](std::size_t size) { return repeat("![[]()", size); }},
    {"div openers", [](std::size_t size) { return repeat("<div>", size); }},
    {"unfinished links", [](std::size_t size) { return repeat("<a href=", size); }},
}};

void BM_HostileShape(benchmark::State& state) {
  const Shape& shape = SHAPES[static_cast<std::size_t>(state.range(0))];
  const std::string md = shape.make(static_cast<std::size_t>(state.range(1)));
  state.SetLabel(shape.name);
  run(state, md);
}
BENCHMARK(BM_HostileShape)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(SHAPES.size()) - 1, 1),
                   {16 * 1024, 64 * 1024, 1024 * 1024}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
