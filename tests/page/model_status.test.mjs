// What the page says about the model server, and the meter's reading: pure functions of the
// program's reports.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  DOWN_RECHECK_MS, REPLY_RESERVE_TOKENS, UP_RECHECK_MS, meterAdvice, meterReading, notServedText,
  recheckAfterMs, sendFit, statusText, usageTokens,
} from '../../static/js/model_status.js';

const MODEL = 'nvidia/nemotron-3-nano-4b';
const report = (fields) => ({ base_url: 'http://127.0.0.1:1234/v1', model: MODEL, reachable: true,
  served_models: [MODEL], model_served: true, context_window: null, server: null, ...fields });

describe('the status line', () => {
  test('names what is known and leaves out the rest', () => {
    const cases = [
      [report({ server: 'llama.cpp', context_window: 8192 }),
        `${MODEL} on llama.cpp, 8,192-token window`],
      [report({ server: 'LM Studio' }), `${MODEL} on LM Studio`],
      [report({ context_window: 32768 }), `${MODEL} on the model server, 32,768-token window`],
      [report({ context_window: -3, server: 'Ollama' }), `${MODEL} on Ollama`],
      [report({ reachable: false }), `${MODEL}: the model server is not answering`],
      // llama.cpp serving one model: the file, by its name.
      [report({ server: 'llama.cpp', context_window: 4096,
        model_file: '/home/me/models/Qwen3-4B-Q4_K_M.gguf' }),
      `${MODEL} on llama.cpp (serving Qwen3-4B-Q4_K_M.gguf), 4,096-token window`],
      [report({ server: 'llama.cpp', model_file: 'C:\\models\\q.gguf' }),
        `${MODEL} on llama.cpp (serving q.gguf)`],
      [null, ''],
      [{}, ''],
    ];
    for (const [given, expected] of cases) assert.equal(statusText(given), expected);
  });
});

describe('the warning about the configured model', () => {
  test('lists the served ids and the setting to change, only when the model is not served', () => {
    const text = notServedText(report({ model_served: false, server: 'LM Studio',
      served_models: ['qwen/qwen3-4b', 'google/gemma-3-4b'] }));
    assert.match(text, /^LM Studio does not serve the model nvidia\/nemotron-3-nano-4b\./);
    assert.match(text, /It serves: qwen\/qwen3-4b, google\/gemma-3-4b\./);
    assert.match(text, /STUDY_ASSISTANT_MODEL=qwen\/qwen3-4b make run/);
    const many = Array.from({ length: 12 }, (_, i) => `m${i}`);
    assert.match(notServedText(report({ model_served: false, served_models: many })),
      /m7 and 4 more\./);
    assert.match(notServedText(report({ model_served: false, served_models: [] })),
      /lists no models/);
    const oneFile = { model_served: false, server: 'llama.cpp', served_models: ['models/q.gguf'],
      model_file: 'models/q.gguf' };
    for (const fields of [{}, { model_served: null }, { reachable: false, model_served: false },
      oneFile]) {
      assert.equal(notServedText(report(fields)), null);
    }
  });
});

describe('when the program is asked again', () => {
  test('soon while the server is down or not ready, else now and then', () => {
    assert.equal(recheckAfterMs(report({ reachable: false })), DOWN_RECHECK_MS);
    assert.equal(recheckAfterMs(report({ unavailable: true })), DOWN_RECHECK_MS);
    assert.equal(recheckAfterMs(report({})), UP_RECHECK_MS);
    assert.equal(recheckAfterMs(null), UP_RECHECK_MS);
    // Looks still owed after a failed turn come at the quick pace, also while the server is up.
    assert.equal(recheckAfterMs(report({}), 2), DOWN_RECHECK_MS);
  });
});

describe('the meter', () => {
  const windowSize = 8192;
  const counted = (tokens, contentSize, estimate = false) => ({ tokens, contentSize, estimate });

  test('reads tokens of the window, "about" while any of them are estimated', () => {
    const cases = [
      // [characters now, count, expected text, level]
      [500, counted(3120, 500), '3,120 of 8,192 tokens', ''],
      [500, counted(6553, 500), '6,553 of 8,192 tokens', ''],
      [500, counted(6554, 500), '6,554 of 8,192 tokens', 'nearly-full'],
      [500, counted(windowSize - REPLY_RESERVE_TOKENS, 500), '7,168 of 8,192 tokens', 'nearly-full'],
      [500, counted(windowSize - REPLY_RESERVE_TOKENS + 1, 500), '7,169 of 8,192 tokens', 'full'],
      [500, counted(9000, 500), '9,000 of 8,192 tokens', 'full'],
      // Before any reply: the characters estimated (3.5 a token, rounded up).
      [256, null, 'about 74 of 8,192 tokens', ''],
      // A load counted by the model server's tokenizer is exact; by the estimate it is not.
      [5000, counted(1500, 5000, true), 'about 1,500 of 8,192 tokens', ''],
      // After a Stop or a failed turn: the count so far plus the characters added, estimated.
      [500 + 700, counted(3120, 500), 'about 3,320 of 8,192 tokens', ''],
      // A count of a larger conversation (taken back meanwhile) is not used.
      [350, counted(3120, 500), 'about 100 of 8,192 tokens', ''],
    ];
    for (const [size, count, text, level] of cases) {
      const reading = meterReading(size, count, windowSize);
      assert.deepEqual([reading.text, reading.level], [text, level], JSON.stringify([size, count]));
    }
    assert.equal(meterReading(500, counted(7421, 500), windowSize).left, 771);
  });

  test('stays in tokens without a window, and is empty without a conversation', () => {
    assert.deepEqual(meterReading(12345, null, null).text, 'about 3,528 tokens in this conversation');
    assert.deepEqual(meterReading(500, counted(3000, 500), null).text,
      '3,000 tokens in this conversation');
    assert.equal(meterReading(null, null, windowSize).text, '');
  });

  test('a searching conversation counts the passages a turn may add', () => {
    // 35 % of the window; 8,192 tokens assumed when the server does not tell it.
    assert.equal(meterReading(500, counted(1000, 500), windowSize, true).text,
      "1,000 of 8,192 tokens, up to 2,867 more for the folder's passages");
    // What fits alone may not fit with the passages.
    assert.equal(meterReading(500, counted(4000, 500), windowSize, true).level, 'nearly-full');
    assert.equal(meterReading(500, counted(4000, 500), windowSize).level, '');
    assert.equal(meterReading(12345, null, null, true).text,
      "about 3,528 tokens in this conversation, up to 2,867 more for the folder's passages");
  });

  test('at amber and red one line says what is left and the ways on that apply', () => {
    const amber = meterReading(500, counted(7421, 500), windowSize);
    const cases = [
      [amber, { holdsContext: true }, 'About 771 tokens left: start a new conversation, drop the '
        + 'loaded files, or search the folder instead'],
      [amber, { holdsContext: true, searching: true },
        'About 771 tokens left: start a new conversation or drop the loaded files'],
      [amber, {}, 'About 771 tokens left: start a new conversation'],
      [meterReading(500, counted(9000, 500), windowSize), {},
        'No tokens left: start a new conversation'],
      [meterReading(500, counted(3000, 500), windowSize), { holdsContext: true }, ''],
      [meterReading(500, counted(9000, 500), null), { holdsContext: true }, ''],
    ];
    for (const [reading, conversation, advice] of cases) {
      assert.equal(meterAdvice(reading, conversation), advice);
    }
  });

  test('a reply\'s tokens are its prompt and its completion', () => {
    assert.equal(usageTokens({ prompt_tokens: 3000, completion_tokens: 120 }), 3120);
    assert.equal(usageTokens({ prompt_tokens: 3000, completion_tokens: null }), 3000);
    assert.equal(usageTokens({ prompt_tokens: null, completion_tokens: 5 }), null);
    assert.equal(usageTokens(undefined), null);
  });
});

describe('the check before a send', () => {
  test('the conversation, the message and room for the answer must fit the window', () => {
    const fit = (fields) => sendFit({ window: 8192, estimate: false, ...fields });
    const cases = [
      // [fields, fits, needed]
      [{ conversation: 7000, message: 168 }, true, 8192],
      [{ conversation: 7000, message: 169 }, false, 8193],
      [{ conversation: 1000, message: 100 }, true, 2124],
      // A searching turn takes the passages' budget too.
      [{ conversation: 4000, message: 100, searching: true }, true, 7991],
      [{ conversation: 4300, message: 100, searching: true }, false, 8291],
      [{ conversation: 90000, message: 1, window: null }, true, null],
      // A server that writes at most 512 tokens for a reply (llama.cpp's -n) needs only that.
      [{ conversation: 7600, message: 80, reserve: 512 }, true, 8192],
      [{ conversation: 7600, message: 81, reserve: 512 }, false, 8193],
    ];
    for (const [fields, fits, needed] of cases) {
      const got = fit(fields);
      assert.deepEqual([got.fits, got.needed], [fits, needed], JSON.stringify(fields));
      assert.equal(got.text === null, fits);
    }
    assert.equal(fit({ conversation: 7421, message: 40, estimate: true }).text,
      "The conversation holds about 7,421 of the window's 8,192 tokens, this message about 40, "
      + 'and the answer needs room for 1,024 (about 8,485 in all).');
    assert.match(fit({ conversation: 4300, message: 100, searching: true }).text,
      /this message about 100, the folder's passages up to 2,867, and the answer needs room for 1,024 \(8,291 in all\)\.$/);
  });
});
