#pragma once

// Math in replies: which dollar signs and \( \[ delimiters start math, found before md4c runs.
//
// md4c's dollar-math extension pairs any two dollar signs in a paragraph, so "$5 and $10" would
// become math, and it reads \( and \[ as escaped brackets. Before the real conversion the text
// is rewritten so that md4c sees exactly the math we accept:
// - \(...\) becomes $...$ and \[...\] becomes $$...$$;
// - $...$ stays when the opening '$' is followed by a non-space, the closing one follows a
//   non-space and is not followed by a digit, and no other '$' comes between (a price such as
//   "$5 and $10" is never math); $$...$$ stays when the next run of dollars is "$$";
// - every other '$' is written as \$, so md4c shows it as a plain dollar sign.
// Math never spans a blank line or a code span, code block or raw HTML, and nothing inside
// those is touched. The renderer then writes every math span as \(...\) or \[...\] text, which
// is what the page's KaTeX looks for.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace render {

// A byte range of the Markdown text that md4c reads verbatim (code or raw HTML).
struct VerbatimRange {
  std::size_t begin;
  std::size_t end;
};

// True when the text has a '$', "\(" or "\[": only then is the rewrite needed.
bool may_hold_math(std::string_view md);

// The rewrite described above. `verbatim` is sorted and non-overlapping.
std::string rewrite_math(std::string_view md, const std::vector<VerbatimRange>& verbatim);

}  // namespace render
