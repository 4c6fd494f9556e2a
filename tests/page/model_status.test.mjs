// What the page says about the model server, and the meter's reading: pure functions of the
// program's reports.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  DOWN_RECHECK_MS, REPLY_RESERVE_TOKENS, UP_RECHECK_MS, meterReading, notServedText, recheckAfterMs,
  statusText, usageTokens,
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
  test('reads tokens of the window once a reply told them and nothing was added since', () => {
    const cases = [
      // [tokens, expected text, level]
      [3120, '3,120 of 8,192 tokens', ''],
      [6553, '6,553 of 8,192 tokens', ''],
      [6554, '6,554 of 8,192 tokens', 'nearly-full'],
      [windowSize - REPLY_RESERVE_TOKENS, '7,168 of 8,192 tokens', 'nearly-full'],
      [windowSize - REPLY_RESERVE_TOKENS + 1, '7,169 of 8,192 tokens', 'full'],
      [9000, '9,000 of 8,192 tokens', 'full'],
    ];
    for (const [tokens, text, level] of cases) {
      assert.deepEqual(meterReading(500, { tokens, contentSize: 500 }, windowSize), { text, level });
    }
  });

  test('counts characters before any reply, after something was added, or without a window', () => {
    const characters = { text: '12,345 characters in this conversation', level: '' };
    assert.deepEqual(meterReading(12345, null, windowSize), characters);
    assert.deepEqual(meterReading(12345, { tokens: 3000, contentSize: 500 }, windowSize), characters);
    assert.deepEqual(meterReading(12345, { tokens: 3000, contentSize: 12345 }, null), characters);
    assert.deepEqual(meterReading(null, null, windowSize), { text: '', level: '' });
  });

  test('a searching conversation counts the passages a turn may add', () => {
    // 35 % of the window; 8,192 tokens assumed when the server does not tell it.
    assert.deepEqual(meterReading(500, { tokens: 1000, contentSize: 500 }, windowSize, true), {
      text: "1,000 of 8,192 tokens, up to 2,867 more for the folder's passages", level: '',
    });
    // What fits alone may not fit with the passages.
    assert.equal(meterReading(500, { tokens: 4000, contentSize: 500 }, windowSize, true).level,
      'nearly-full');
    assert.equal(meterReading(500, { tokens: 4000, contentSize: 500 }, windowSize).level, '');
    assert.deepEqual(meterReading(12345, null, null, true), {
      text: "12,345 characters in this conversation, up to 2,867 tokens for the folder's passages",
      level: '',
    });
  });

  test('a reply\'s tokens are its prompt and its completion', () => {
    assert.equal(usageTokens({ prompt_tokens: 3000, completion_tokens: 120 }), 3120);
    assert.equal(usageTokens({ prompt_tokens: 3000, completion_tokens: null }), 3000);
    assert.equal(usageTokens({ prompt_tokens: null, completion_tokens: 5 }), null);
    assert.equal(usageTokens(undefined), null);
  });
});
