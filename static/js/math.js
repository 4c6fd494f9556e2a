// The maths in a reply. The program's renderer decides what is maths and writes every span into
// the reply's text as \(…\) (inline) or \[…\] (displayed); the page looks for nothing else, so a
// dollar sign the renderer left as text ("costs $5", an escaped \$) stays text.

import { element, formatCount } from './ui.js';

// Longer spans are shown as their source: no study formula is this long.
export const MATH_SPAN_LIMIT = 5000;
// Maths beyond this many characters, or this many formulas, in one reply is shown as its source.
export const MATH_REPLY_LIMIT = 50000;
export const FORMULAS_PER_REPLY = 1000;
const SKIPPED_PARENTS = new Set(['CODE', 'PRE', 'SCRIPT', 'STYLE', 'TEXTAREA']);
const OPENERS = [['\\(', '\\)', false], ['\\[', '\\]', true]];

// Splits a text into plain pieces and math pieces: [{text} | {tex, display, source}, ...]. A span
// is an opener and the first closer of its kind after it.
export function findMath(text) {
  const pieces = [];
  let plainStart = 0;
  // A closer not found after one opener is not found after a later one either: each is looked
  // for at most once past that point, so the search stays linear.
  const unclosed = new Set();
  let i = text.indexOf('\\');
  while (i >= 0) {
    const pair = OPENERS.find(([open]) => text.startsWith(open, i));
    const end = pair && !unclosed.has(pair[1]) ? text.indexOf(pair[1], i + 2) : -1;
    if (end < 0) {
      if (pair) unclosed.add(pair[1]);
      i = text.indexOf('\\', i + 1);
      continue;
    }
    if (i > plainStart) pieces.push({ text: text.slice(plainStart, i) });
    pieces.push({ tex: text.slice(i + 2, end), display: pair[2], source: text.slice(i, end + 2) });
    plainStart = end + 2;
    i = text.indexOf('\\', plainStart);
  }
  if (plainStart < text.length) pieces.push({ text: text.slice(plainStart) });
  return pieces;
}

// The text nodes of `root` outside code that hold a backslash. A rejected element's subtree is
// skipped whole, so each node is looked at once.
function mathTextNodes(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      if (node.nodeType === Node.ELEMENT_NODE) {
        return SKIPPED_PARENTS.has(node.tagName) ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_SKIP;
      }
      return node.data.includes('\\') ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
    },
  });
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  return nodes;
}

// What each reply's typesetting has spent of the limits above: a streamed reply is typeset one
// block at a time, and the limits are the reply's.
const spent = new WeakMap();

// Replaces every math span in the text of `root` (outside code) by a holder that shows its source
// until `typesetting` (a ReplyTypesetting) has typeset it, or for good when it is skipped. Called
// again with the same `typesetting` for more of the same reply, the reply's limits carry on.
export function typesetMath(root, typesetting) {
  if (!spent.has(typesetting)) spent.set(typesetting, { budget: MATH_REPLY_LIMIT, formulas: 0 });
  const limits = spent.get(typesetting);
  for (const node of mathTextNodes(root)) {
    const pieces = findMath(node.data);
    if (!pieces.some((piece) => piece.tex !== undefined)) continue;
    const fragment = document.createDocumentFragment();
    for (const piece of pieces) {
      if (piece.tex === undefined) {
        fragment.append(piece.text);
        continue;
      }
      const holder = element('span', piece.display ? 'math math-display' : 'math', piece.source);
      fragment.append(holder);
      limits.formulas += 1;
      const reason = piece.tex.length > MATH_SPAN_LIMIT
        ? `longer than ${formatCount(MATH_SPAN_LIMIT)} characters`
        : (limits.budget -= piece.tex.length) < 0
          ? `past the reply's first ${formatCount(MATH_REPLY_LIMIT)} characters of maths`
          : limits.formulas > FORMULAS_PER_REPLY
            ? `past the reply's first ${formatCount(FORMULAS_PER_REPLY)} formulas` : null;
      const show = (answer, why) => {
        if (answer) {
          holder.innerHTML = answer.html; // KaTeX's own markup, built from the TeX
        } else {
          holder.classList.add('math-source');
          holder.title = `Shown as TeX: ${why}`;
        }
      };
      if (reason) {
        typesetting.skip('formula', reason);
        show(null, reason);
      } else {
        typesetting.add('formula', { kind: 'math', tex: piece.tex, display: piece.display }, show);
      }
    }
    node.replaceWith(fragment);
  }
}
