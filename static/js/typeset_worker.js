// Runs highlight.js and KaTeX off the page's main thread. Both can take seconds or minutes on
// some inputs (highlight.js's language detection is quadratic on some text, and a few TeX macros
// can expand into hundreds of thousands of symbols); here that only delays this worker, which
// the page ends once a job has taken too long.
//
// A job is {id, kind: 'code', source, language} (language: the name the reply's fence gave, or
// absent) or {id, kind: 'math', tex, display}; the answer is {id, html, language} (language for
// code only: the one used, null when unsure), {id, skipped: why} or {id, error}. The first message, {ready: true}, says the libraries have loaded.

import hljs from '../vendor/highlight/highlight.js';
import katex from '../vendor/katex/katex.js';

// maxExpand is low because it counts macro expansions, not what they produce; it still leaves
// room for a long formula full of KaTeX's own macros (\dots, \neq, \le...).
const KATEX_OPTIONS = { throwOnError: false, strict: false, output: 'htmlAndMathml', maxExpand: 500 };
// Below this relevance the detected language is a guess not worth showing.
const SURE_RELEVANCE = 5;
// Typeset maths the page would take long to lay out is shown as its source instead: deep
// nesting (thousands of braces) is slow to lay out, and so is a huge formula. A study formula
// nests a few dozen elements deep and makes well under 500 KB.
const MAX_MATH_DEPTH = 150;
const MAX_MATH_HTML = 500 * 1024;

// How deep the elements of `html` (KaTeX's own, well-formed markup) nest.
function nestingDepth(html) {
  let depth = 0;
  let deepest = 0;
  for (let i = html.indexOf('<'); i >= 0; i = html.indexOf('<', i + 1)) {
    if (html[i + 1] === '/') {
      depth -= 1;
    } else if (html[html.indexOf('>', i) - 1] !== '/') {
      depth += 1;
      deepest = Math.max(deepest, depth);
    }
  }
  return deepest;
}

function run(job) {
  if (job.kind === 'code') {
    // A language highlight.js knows is used as named; any other name is detected as if none
    // were given.
    if (typeof job.language === 'string' && hljs.getLanguage(job.language)) {
      const named = hljs.highlight(job.source, { language: job.language, ignoreIllegals: true });
      return { html: named.value, language: job.language };
    }
    const result = hljs.highlightAuto(job.source);
    const sure = result.language && result.relevance >= SURE_RELEVANCE;
    return { html: result.value, language: sure ? result.language : null };
  }
  const html = katex.renderToString(job.tex, { ...KATEX_OPTIONS, displayMode: job.display });
  if (html.length > MAX_MATH_HTML) return { skipped: 'too large to lay out' };
  if (nestingDepth(html) > MAX_MATH_DEPTH) return { skipped: 'nested too deeply to lay out' };
  return { html };
}

self.onmessage = ({ data: job }) => {
  let answer;
  try {
    answer = { id: job.id, ...run(job) };
  } catch (error) {
    // KaTeX throws past throwOnError on some inputs (deep nesting overflows its stack).
    answer = { id: job.id, error: String(error?.message ?? error) };
  }
  self.postMessage(answer);
};

self.postMessage({ ready: true });
