// What the page says while a turn waits and after it: the prompt-reading progress and the
// estimate (their texts, and the waiting line over scripted events and a scripted clock), the
// reasoning's time over scripted events, the speed and the cut-off mark, and the new events read
// from the stream.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { readTurnEvents } from '../../static/js/stream.js';
import {
  CUT_OFF_LIMIT, CUT_OFF_WINDOW, ReasoningClock, WaitLine, cacheText, cutOffText, estimateText,
  progressText, readingSeconds, speedText,
} from '../../static/js/turn_progress.js';

const progress = (processed, total, cache, timeMs) => ({
  processed, total, cache, time_ms: timeMs,
});

describe('the texts of the wait', () => {
  // [progress event, the line, the cache's line]
  const PROGRESS = [
    [progress(0, 6100, 0, 0), 'Reading the conversation: 0 %', null],
    // 57 % of the tokens read in 12 s: 9 s left at that rate.
    [progress(3477, 6100, 0, 12000), 'Reading the conversation: 57 % · about 9 s left', null],
    // Of 6,100 tokens 3,400 were cached: the share and the rate count the 2,700 to read.
    [progress(3400, 6100, 3400, 0), 'Reading the conversation: 0 %',
      'Reading 2,700 new tokens (3,400 already cached)'],
    [progress(4939, 6100, 3400, 6000), 'Reading the conversation: 57 % · about 5 s left',
      'Reading 2,700 new tokens (3,400 already cached)'],
    // Minutes on a laptop CPU with a long prompt.
    [progress(1000, 30000, 0, 6000), 'Reading the conversation: 3 % · about 2 min 54 s left',
      null],
    [progress(6100, 6100, 0, 33000), 'Reading the conversation: 100 %', null],
    // All of it cached: nothing is left to read.
    [progress(800, 800, 800, 0), 'Reading the conversation: 100 %',
      'Reading 0 new tokens (800 already cached)'],
    // Past the end, or a cache larger than the prompt, is held to the prompt.
    [progress(7000, 6100, 0, 1000), 'Reading the conversation: 100 %', null],
    // Not a prompt being read: nothing is said.
    [progress(10, 0, 0, 0), null, null],
    [progress(-1, 100, 0, 0), null, null],
    [progress(1.5, 100, 0, 0), null, null],
    [{ total: 100 }, null, null],
    [progress(10, 100, 0, -5), null, null],
    [null, null, null],
  ];
  for (const [event, line, cached] of PROGRESS) {
    test(`progress ${JSON.stringify(event)}`, () => {
      assert.equal(progressText(event), line);
      assert.equal(cacheText(event), cached);
    });
  }

  test('the estimate, the speed and the cut-off mark', () => {
    // [tokens, prompt tokens per second, seconds]
    for (const [tokens, rate, seconds] of [[3600, 180, 20], [0, 180, null], [3600, 0, null],
      [3600, null, null], [null, 180, null], [3600, Number.NaN, null]]) {
      assert.equal(readingSeconds(tokens, rate), seconds, `${tokens} at ${rate}`);
    }
    for (const [seconds, text] of [[20, 'Reading the conversation: about 20 s left'],
      [19.6, 'Reading the conversation: about 20 s left'],
      [0.6, 'Reading the conversation: about 1 s left'],
      [125, 'Reading the conversation: about 2 min 05 s left'],
      [0.2, null], [-3, null], [null, null]]) {
      assert.equal(estimateText(seconds), text, String(seconds));
    }
    for (const [rate, text] of [[14.2, '14 tokens/s'], [14.6, '15 tokens/s'],
      [1234.4, '1,234 tokens/s'], [2.46, '2.5 tokens/s'], [3, '3 tokens/s'], [0, null],
      [null, null], [Number.POSITIVE_INFINITY, null]]) {
      assert.equal(speedText(rate), text, String(rate));
    }
    assert.equal(cutOffText(true), CUT_OFF_WINDOW);
    assert.equal(cutOffText(false), CUT_OFF_LIMIT);
  });
});

// A scripted clock: `at(ms)` sets now().
function clock() {
  let now = 0;
  return { now: () => now, at: (ms) => { now = ms; } };
}

describe('the waiting line over a turn\'s events', () => {
  // Runs `script` ([ms, what, value] steps: 'estimate' (seconds), 'progress' (event data),
  // 'tick') on a waiting line started at 0 ms; returns the lines shown, in order.
  function run(script) {
    const time = clock();
    const shown = [];
    const line = new WaitLine({ show: (value) => shown.push(value), now: time.now });
    for (const [ms, what, value] of script) {
      time.at(ms);
      if (what === 'estimate') line.estimate(value, 0);
      else if (what === 'progress') line.progress(value);
      else line.tick();
    }
    return shown;
  }

  const estimate = (text) => ({ text, detail: '(estimate)' });
  const CASES = [
    ['an estimate counts down with the clock and gives way to the plain wait once it has run out',
      [[0, 'estimate', 3], [1000, 'tick'], [1400, 'tick'], [2000, 'tick'], [2600, 'tick'],
        [4000, 'tick']],
      [estimate('Reading the conversation: about 3 s left'),
        estimate('Reading the conversation: about 2 s left'),
        estimate('Reading the conversation: about 1 s left'), null]],
    ['an estimate that comes late counts from the start of the turn',
      [[1000, 'estimate', 20]], [estimate('Reading the conversation: about 19 s left')]],
    ['the server\'s progress replaces the estimate, which does not come back',
      [[0, 'estimate', 20], [500, 'progress', progress(600, 6000, 0, 500)], [1000, 'tick'],
        [1100, 'estimate', 20], [2000, 'progress', progress(2400, 6000, 0, 2000)]],
      [estimate('Reading the conversation: about 20 s left'),
        { text: 'Reading the conversation: 10 % · about 5 s left', detail: null },
        { text: 'Reading the conversation: 40 % · about 3 s left', detail: null }]],
    ['the cache\'s line goes with the progress',
      [[0, 'progress', progress(3400, 6100, 3400, 0)]],
      [{ text: 'Reading the conversation: 0 %',
        detail: 'Reading 2,700 new tokens (3,400 already cached)' }]],
    ['a progress event that says nothing new draws nothing, one that is unreadable is passed over',
      [[0, 'progress', progress(10, 100, 0, 0)], [10, 'progress', progress(10, 100, 0, 0)],
        [20, 'progress', { total: 'many' }]],
      [{ text: 'Reading the conversation: 10 %', detail: null }]],
    ['no rate, no estimate: the plain wait', [[0, 'estimate', null], [1000, 'tick']], []],
  ];
  for (const [name, script, expected] of CASES) {
    test(name, () => assert.deepEqual(run(script), expected));
  }
});

describe('the reasoning\'s time', () => {
  // `events`: [ms, 'reasoning' | 'end'] ('end': a piece of the answer or of a tool call).
  function seconds(events) {
    const time = clock();
    const reasoning = new ReasoningClock(time.now);
    let spent = 0;
    for (const [ms, what] of events) {
      time.at(ms);
      if (what === 'reasoning') reasoning.reasoning();
      else spent = reasoning.stop();
    }
    return spent;
  }

  test('counts only reasoning: a tool call\'s arguments end it, and reasoning anew after the tool '
    + 'adds to it', () => {
    // 4 s of reasoning, then 20 s of a note's arguments, then the answer.
    assert.equal(seconds([[0, 'reasoning'], [4000, 'reasoning'], [4000, 'end'], [24000, 'end']]),
      4);
    // 4 s, the tool call, 2 s more of reasoning after the tool ran, the answer.
    assert.equal(seconds([[0, 'reasoning'], [4000, 'end'], [30000, 'reasoning'],
      [32000, 'end']]), 6);
    assert.equal(seconds([[1000, 'end']]), 0);
  });
});

describe('the new events of the stream', () => {
  const encoder = new TextEncoder();
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;

  test('progress and tool_call reach the page in order, between the others', async () => {
    const script = [
      ['progress', progress(0, 6100, 3400, 0)],
      ['progress', progress(4939, 6100, 3400, 6000)],
      ['reasoning', { text: 'A note, then.' }],
      ['tool_call', { name: 'save_note_to_disk' }],
      ['tool_call', { name: 'save_note_to_disk', filename: 'momentum.md' }],
      ['tool', { name: 'save_note_to_disk', result: 'Success: x' }],
      ['content', { text: 'Saved.' }],
      ['done', { response: 'Saved.', finish_reason: 'length', prompt_per_second: 180.5,
        tokens_per_second: 14.2 }],
    ];
    const bytes = encoder.encode(script.map(([name, data]) => event(name, data)).join(''));
    const body = new ReadableStream({
      start(controller) {
        controller.enqueue(bytes);
        controller.close();
      },
    });
    const seen = [];
    const outcome = await readTurnEvents(body, (name, data) => seen.push([name, data]));
    assert.deepEqual(seen, script);
    assert.deepEqual(outcome, { last: 'done', data: script.at(-1)[1] });
  });
});
