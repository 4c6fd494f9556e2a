// A reply's reasoning and its answer, told apart the way the program tells them apart in a
// model's content: everything up to the first `</think>` is reasoning (with or without the
// `<think>` that opens it), and a reply that opens with `<think>` and never closes it is all
// reasoning. Pure, so it is tested under node.

import { formatDuration } from './ui.js';

const OPEN = '<think>';
const CLOSE = '</think>';

// Returns {reasoning, answer} for a reply's content as the transcript keeps it.
export function splitReasoning(content) {
  const text = typeof content === 'string' ? content : '';
  const close = text.indexOf(CLOSE);
  const opened = text.trimStart().startsWith(OPEN);
  if (close < 0 && !opened) return { reasoning: '', answer: text };
  const start = opened ? text.indexOf(OPEN) + OPEN.length : 0;
  if (close < 0) return { reasoning: text.slice(start).trim(), answer: '' };
  return {
    reasoning: text.slice(Math.min(start, close), close).trim(),
    answer: text.slice(close + CLOSE.length).trimStart(),
  };
}

// How long the model thought, as the folded reasoning's label says it: "Thought for 12 s".
export const thoughtLabel = (seconds) =>
  `Thought for ${formatDuration(Math.max(1, Math.round(seconds)))}`;
