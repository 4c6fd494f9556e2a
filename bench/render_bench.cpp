// Rendering of replies: a long ordinary reply, and the hostile shapes that the converter's
// guards exist for, each at 16 KB, 64 KB and 1 MB.

#include "render/render.h"

#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <string>

namespace {

constexpr std::size_t TYPICAL_SIZE = 60 * 1024;

std::string section(int i, bool math) {
  const std::string n = std::to_string(i);
  std::string s = "## Section " + n + "\n\n";
  s += "Some paragraph text with **bold**, *emphasis*, `inline code` and a "
       "[link](https://example.org/page/" +
       n + " \"Page " + n +
       "\").\n"
       "A second line of the same paragraph, after a soft break, that goes on for a while "
       "so that the paragraph has a realistic length.\n\n";
  if (math) {
    s += "The energy is $E = mc^2$ and the sum is \\(\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}\\); "
         "it costs $5 or $10.\n\n$$\\int_0^1 x^2 \\, dx = \\frac{1}{3}$$\n\n";
  }
  s += "- item one with some text\n- item two with [a link](https://example.org/" + n +
       ")\n- item three, the last\n\n1. first step\n2. second step\n3. third step\n\n";
  s += "| Name | Value | Note |\n|------|------:|------|\n| alpha | " + n +
       " | first row |\n| beta | 2 | second row |\n| gamma | 3 | third row |\n\n";
  s += "```cpp\nint main() {\n  std::vector<int> v{1, 2, 3};\n  return v.size() > " + n +
       " ? 0 : 1;\n}\n```\n\n";
  return s;
}

std::string typical_reply(bool math) {
  std::string md;
  for (int i = 0; md.size() < TYPICAL_SIZE; ++i) {
    md += section(i, math);
  }
  return md;
}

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
