// What the page says about a turn while it runs and once it has ended: the model reading the
// conversation (from llama.cpp's prompt-reading progress, or estimated from the last reading
// rate), the reasoning's time (reasoning only: a tool call's arguments or the answer end it), a
// reply's writing speed and its mark when the model was cut off. Pure: no DOM, so it is tested
// under node with scripted events and a scripted clock.

import { formatCount, formatDuration } from './ui.js';

export const WRITING_NOTE = 'Writing a note…';
export const WAIT_FOR_REPLY = 'Wait for the reply, or Stop it';
export const CONTINUE_MESSAGE = 'Continue from where you stopped.';
export const CUT_OFF_WINDOW = "Cut off: the model's window is full";
export const CUT_OFF_LIMIT = 'Cut off: the model reached its length limit';
// The reason a server gives for a reply it ended because it reached its token limit.
export const CUT_OFF_REASON = 'length';
const ESTIMATE_LABEL = '(estimate)';

const isCount = (n) => Number.isInteger(n) && n >= 0;
export const isRate = (n) => typeof n === 'number' && Number.isFinite(n) && n > 0;

// "9 s", "2 min 05 s": whole seconds, at least one.
const secondsText = (seconds) => formatDuration(Math.max(1, Math.round(seconds)));

// A `progress` event's numbers, checked: {processed, total, cache, time_ms}, or null when they
// do not describe a prompt being read. `processed` and `total` count the cached tokens too, as
// llama.cpp counts them.
function checkedProgress(progress) {
  const { processed, total, cache = 0, time_ms: timeMs = 0 } = progress ?? {};
  if (![processed, total, cache].every(isCount) || total === 0) return null;
  if (typeof timeMs !== 'number' || !(timeMs >= 0)) return null;
  return {
    total, cache: Math.min(cache, total), processed: Math.min(processed, total), timeMs,
  };
}

// "Reading the conversation: 57 % · about 9 s left": the share of the tokens to read (those not
// cached) read so far, and the time left at the rate so far (left out until there is one).
export function progressText(progress) {
  const checked = checkedProgress(progress);
  if (checked === null) return null;
  const { total, cache, processed, timeMs } = checked;
  const toRead = total - cache;
  const read = Math.max(processed - cache, 0);
  const percent = toRead === 0 ? 100 : Math.floor((100 * read) / toRead);
  let text = `Reading the conversation: ${percent} %`;
  if (read > 0 && timeMs > 0 && read < toRead) {
    const left = ((toRead - read) * timeMs) / read / 1000;
    text += ` · about ${secondsText(left)} left`;
  }
  return text;
}

// "Reading 2,700 new tokens (3,400 already cached)" when the server had part of the prompt
// cached, else null.
export function cacheText(progress) {
  const checked = checkedProgress(progress);
  if (checked === null || checked.cache === 0) return null;
  return `Reading ${formatCount(checked.total - checked.cache)} new tokens `
    + `(${formatCount(checked.cache)} already cached)`;
}

// How long reading `tokens` takes at `promptPerSecond` (the last reply's rate), in seconds, or
// null when either is unknown.
export function readingSeconds(tokens, promptPerSecond) {
  if (!isCount(tokens) || tokens === 0 || !isRate(promptPerSecond)) return null;
  return tokens / promptPerSecond;
}

// "Reading the conversation: about 20 s left" for an estimate with `seconds` left, or null once
// it has run out (the wait goes on as a plain wait).
export function estimateText(seconds) {
  if (typeof seconds !== 'number' || !(seconds >= 0.5)) return null;
  return `Reading the conversation: about ${secondsText(seconds)} left`;
}

// "14 tokens/s" (one decimal under 10), or null when unknown.
export function speedText(tokensPerSecond) {
  if (!isRate(tokensPerSecond)) return null;
  const digits = tokensPerSecond < 10 ? 1 : 0;
  const shown = new Intl.NumberFormat('en-US', { maximumFractionDigits: digits })
    .format(tokensPerSecond);
  return `${shown} tokens/s`;
}

// The mark under a reply the model was cut off in: the window is full when the meter reads the
// conversation as near it (`nearWindow`), else the model reached its length limit.
export const cutOffText = (nearWindow) => (nearWindow ? CUT_OFF_WINDOW : CUT_OFF_LIMIT);

// The line that says what the model is doing while the page waits for the first piece of its
// reply. `show(line)` is called with {text, detail} (detail: a second, smaller part, or null)
// whenever it changes, and with null when there is nothing to say but that the page waits.
// `now()` gives milliseconds. Prompt-reading progress from the server, once it comes, replaces
// the estimate for the rest of the wait.
export class WaitLine {
  constructor({ show, now = () => Date.now() }) {
    this.show = show;
    this.now = now;
    this.estimatedEnd = null;
    this.shown = null;
    this.progressed = false;
  }

  // The estimate: reading should take `seconds` from `startedAt` (a now() time).
  estimate(seconds, startedAt = this.now()) {
    if (this.progressed || typeof seconds !== 'number' || !Number.isFinite(seconds)) return;
    this.estimatedEnd = startedAt + seconds * 1000;
    this.tick();
  }

  // A `progress` event's data.
  progress(data) {
    const text = progressText(data);
    if (text === null) return;
    this.progressed = true;
    this.estimatedEnd = null;
    this.put({ text, detail: cacheText(data) });
  }

  // Called every second or so: the estimate counts down.
  tick() {
    if (this.progressed || this.estimatedEnd === null) return;
    const text = estimateText((this.estimatedEnd - this.now()) / 1000);
    this.put(text === null ? null : { text, detail: ESTIMATE_LABEL });
  }

  put(line) {
    const same = line === null ? this.shown === null
      : this.shown !== null && line.text === this.shown.text && line.detail === this.shown.detail;
    if (same) return;
    this.shown = line;
    this.show(line);
  }
}

// The time a reply's reasoning took: it runs from a reasoning piece until the first piece of
// the answer or of a tool call after it, and again if the model reasons anew after a tool ran.
// `now()` gives milliseconds.
export class ReasoningClock {
  constructor(now) {
    this.now = now;
    this.since = null;
    this.spent = 0;
  }

  // Whether the reasoning is being timed now.
  get running() { return this.since !== null; }

  reasoning() {
    if (this.since === null) this.since = this.now();
  }

  // The reasoning has ended (for now): returns the seconds of reasoning so far.
  stop() {
    if (this.since !== null) {
      this.spent += this.now() - this.since;
      this.since = null;
    }
    return this.spent / 1000;
  }
}
