/*
 * Builds the benchmark reply by appending numbered sections until the text reaches TYPICAL_SIZE.
 * Each section puts its index into the heading, both link URLs, a table cell and the code block,
 * so no two sections are byte-for-byte alike.
 */
#pragma once

// The ordinary long reply the benchmarks render and stream: about 60 KB of headings,
// paragraphs with inline markup, lists, tables and code blocks, optionally with math.

#include <cstddef>
#include <string>

namespace bench_data {

// The reply stops at the first section that brings it to 61440 bytes or more, so it ends up
// slightly larger than this.
inline constexpr std::size_t TYPICAL_SIZE = 60 * 1024;

inline std::string section(int i, bool math) {
  const std::string n = std::to_string(i);
  std::string s = "## Section " + n + "\n\n";
  s += "Some paragraph text with **bold**, *emphasis*, `inline code` and a "
       "[link](https://example.org/page/" +
       n + " \"Page " + n +
       "\").\n"
       "A second line of the same paragraph, after a soft break, that goes on for a while "
       "so that the paragraph has a realistic length.\n\n";
  if (math) {
    // Mixes $-delimited, \( \)-delimited and $$ display math with bare dollar amounts that are not
    // math.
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

inline std::string typical_reply(bool math) {
  std::string md;
  // The size is checked before each section, so there is always at least one section, and the
  // result passes TYPICAL_SIZE by less than one section.
  for (int i = 0; md.size() < TYPICAL_SIZE; ++i) {
    md += section(i, math);
  }
  return md;
}

}  // namespace bench_data
