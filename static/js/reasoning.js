// A reply's reasoning and its answer, told apart as the program tells them apart in a model's
// content (tests/data/reasoning_cases.json holds the two to the same cases): everything up to the
// first `</think>` is reasoning (with or without the `<think>` that opens it, after blank space),
// and a reply that opens with `<think>` and never closes it is all reasoning. The answer starts
// after the spaces, tabs and line breaks that follow `</think>`. Pure, so it is tested under node.

import { formatDuration } from './ui.js';
import { THINK_CLOSE as CLOSE, THINK_OPEN as OPEN } from './wire_texts.js';

// The blank space the program skips before `<think>` and after `</think>`.
const LEADING_SPACE = /^[ \t\n\r]*/;

const withoutLeadingSpace = (text) => text.replace(LEADING_SPACE, '');

// Returns {reasoning, answer} for a reply's content as the transcript keeps it. The reasoning is
// as the page shows it: without the blank space around it.
export function splitReasoning(content) {
  const text = typeof content === 'string' ? content : '';
  const opened = withoutLeadingSpace(text).startsWith(OPEN);
  const start = opened ? text.indexOf(OPEN) + OPEN.length : 0;
  const close = text.indexOf(CLOSE, start);
  if (close < 0 && !opened) return { reasoning: '', answer: text };
  if (close < 0) return { reasoning: text.slice(start).trim(), answer: '' };
  return {
    reasoning: text.slice(start, close).trim(),
    answer: withoutLeadingSpace(text.slice(close + CLOSE.length)),
  };
}

// How long the model thought, as the folded reasoning's label says it: "Thought for 12 s".
export const thoughtLabel = (seconds) =>
  `Thought for ${formatDuration(Math.max(1, Math.round(seconds)))}`;
