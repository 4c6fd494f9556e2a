// Typesets the maths in a reply. The server keeps each math span as text with its delimiters:
// $…$ and \(…\) inline, $$…$$ and \[…\] displayed. A single dollar pairs only the way the
// server's Markdown step pairs it: the opening one is followed by a non-space, the closing one
// follows a non-space and is not followed by a digit, so "costs $5 and $10" stays text.

const KATEX_OPTIONS = { throwOnError: false, strict: false, output: 'htmlAndMathml' };
const SKIPPED = new Set(['CODE', 'PRE', 'SCRIPT', 'STYLE', 'TEXTAREA']);
const isSpace = (c) => c === undefined || /\s/.test(c);
const isDigit = (c) => c !== undefined && c >= '0' && c <= '9';

// Splits a text into plain pieces and math pieces: [{text} | {tex, display}, ...].
export function findMath(text) {
  const pieces = [];
  let plainStart = 0;
  const emit = (start, end, tex, display) => {
    if (start > plainStart) pieces.push({ text: text.slice(plainStart, start) });
    pieces.push({ tex, display, source: text.slice(start, end) });
    plainStart = end;
  };
  let i = 0;
  while (i < text.length) {
    const pair = text.startsWith('$$', i) ? ['$$', '$$', true]
      : text.startsWith('\\[', i) ? ['\\[', '\\]', true]
      : text.startsWith('\\(', i) ? ['\\(', '\\)', false]
      : null;
    if (pair) {
      const [open, close, display] = pair;
      const end = text.indexOf(close, i + open.length);
      const tex = end < 0 ? '' : text.slice(i + open.length, end);
      if (tex.trim() !== '') {
        emit(i, end + close.length, tex, display);
        i = end + close.length;
      } else {
        i += open.length;
      }
      continue;
    }
    if (text[i] === '$' && !isSpace(text[i + 1])) {
      const end = findClosingDollar(text, i);
      if (end > 0) {
        emit(i, end + 1, text.slice(i + 1, end), false);
        i = end + 1;
        continue;
      }
    }
    i += 1;
  }
  if (plainStart < text.length) pieces.push({ text: text.slice(plainStart) });
  return pieces;
}

// The closing dollar of the span opened at `open`, or -1. A dollar met on the way that can only
// open a span means the one at `open` was a lone dollar: the caller moves on to it.
function findClosingDollar(text, open) {
  for (let k = open + 1; k < text.length; k += 1) {
    if (text[k] === '\\') {
      k += 1;
      continue;
    }
    if (text[k] !== '$') continue;
    if (text[k + 1] === '$') return -1;
    if (!isSpace(text[k - 1]) && !isDigit(text[k + 1])) return k;
    return -1;
  }
  return -1;
}

function render(piece, katex) {
  const holder = document.createElement('span');
  holder.className = piece.display ? 'math math-display' : 'math';
  katex.render(piece.tex, holder, { ...KATEX_OPTIONS, displayMode: piece.display });
  return holder;
}

// Replaces every math span in the text of `root` (outside code) by its form typeset by `katex`.
export function typesetMath(root, katex) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let el = node.parentElement; el && el !== root; el = el.parentElement) {
        if (SKIPPED.has(el.tagName)) return NodeFilter.FILTER_REJECT;
      }
      return /[$\\]/.test(node.data) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
    },
  });
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) nodes.push(node);
  for (const node of nodes) {
    const pieces = findMath(node.data);
    if (!pieces.some((piece) => piece.tex !== undefined)) continue;
    const fragment = document.createDocumentFragment();
    for (const piece of pieces) {
      fragment.append(piece.tex === undefined ? piece.text : render(piece, katex));
    }
    node.replaceWith(fragment);
  }
}
