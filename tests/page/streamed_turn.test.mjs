// A streamed turn as the page reads it: the events of the body however its bytes arrive, how a
// turn ends (done, error, or a stream that broke off), and the reasoning told from the answer
// (in the label of the folded block and in the downloaded conversation).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { conversationMarkdown } from '../../static/js/export.js';
import { splitReasoning, thoughtLabel } from '../../static/js/reasoning.js';
import { BROKEN_STREAM, readTurnEvents } from '../../static/js/stream.js';

const encoder = new TextEncoder();

// A body that delivers `bytes` in pieces cut at `cuts` (byte offsets), then ends, or fails when
// `fail` is set.
function body(bytes, cuts = [], { fail = false } = {}) {
  const ends = [...cuts, bytes.length];
  let start = 0;
  return new ReadableStream({
    pull(controller) {
      if (ends.length === 0) {
        if (fail) controller.error(new TypeError('network error'));
        else controller.close();
        return;
      }
      const end = ends.shift();
      controller.enqueue(bytes.slice(start, end));
      start = end;
    },
  });
}

async function read(text, cuts, options) {
  const events = [];
  const outcome = await readTurnEvents(body(encoder.encode(text), cuts, options),
    (name, data) => events.push([name, data]));
  return { events, outcome };
}

const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
const TURN = event('reasoning', { text: 'Mass × velocity… ' })
  + ': keep-alive\n\n'
  + event('content', { text: 'p = m·v 🙂' })
  + event('html', { append: '', tail: '<p>p = m·v 🙂</p>' })
  + event('tool', { name: 'save_note_to_disk', arguments: { folder: 'Physics' }, result: 'Success: x' })
  + event('done', { response: 'p = m·v 🙂', response_html: '<p>p = m·v 🙂</p>', content_size: 9,
    reasoning: 'Mass × velocity… ' });
const TURN_EVENTS = [
  ['reasoning', { text: 'Mass × velocity… ' }],
  ['content', { text: 'p = m·v 🙂' }],
  ['html', { append: '', tail: '<p>p = m·v 🙂</p>' }],
  ['tool', { name: 'save_note_to_disk', arguments: { folder: 'Physics' }, result: 'Success: x' }],
  ['done', { response: 'p = m·v 🙂', response_html: '<p>p = m·v 🙂</p>', content_size: 9,
    reasoning: 'Mass × velocity… ' }],
];

describe('reading a streamed turn', () => {
  test('every event arrives whole, in order, wherever the bytes are cut (inside characters too)',
    async () => {
      const bytes = encoder.encode(TURN);
      const ways = [[], Array.from({ length: bytes.length - 1 }, (_, i) => i + 1)];
      for (let cut = 1; cut < bytes.length; cut += 1) ways.push([cut]);
      for (const cuts of ways) {
        const { events, outcome } = await read(TURN, cuts);
        assert.deepEqual(events, TURN_EVENTS, `cut at ${cuts}`);
        assert.deepEqual(outcome, { last: 'done', data: TURN_EVENTS.at(-1)[1] });
      }
    });

  const ENDINGS = [
    ['an error event ends the turn as a failure', event('content', { text: 'Hal' })
      + event('error', { error: 'Agent error: boom' }) + event('content', { text: 'after' }),
    { last: 'error', data: { error: 'Agent error: boom' } }, 2],
    ['a stream that ends without done or error broke off', event('content', { text: 'Half an ans' }),
      { broken: BROKEN_STREAM }, 1],
    ['a done event cut off before its blank line is no end', `${event('content', { text: 'a' })}`
      + 'event: done\ndata: {"response":"a"}\n', { broken: BROKEN_STREAM }, 1],
    ['an empty body broke off', '', { broken: BROKEN_STREAM }, 0],
    ['unknown events and comments are passed over', ': hello\n\nevent: later\ndata: {}\n\n'
      + event('done', { response: null }), { last: 'done', data: { response: null } }, 1],
  ];
  for (const [name, text, expected, count] of ENDINGS) {
    test(name, async () => {
      const { events, outcome } = await read(text, [5]);
      assert.deepEqual(outcome, expected);
      assert.equal(events.length, count);
    });
  }

  test('a connection that fails mid-stream, or data that is not a JSON object, is a failure',
    async () => {
      const failed = await read(event('content', { text: 'a' }), [], { fail: true });
      assert.deepEqual(failed.outcome, { broken: BROKEN_STREAM });
      for (const data of ['{"text": "a"', '"a string"', 'null']) {
        const { events, outcome } = await read(`event: content\ndata: ${data}\n\n`
          + event('done', {}));
        assert.deepEqual(events, [], data);
        assert.match(outcome.broken, /cannot read/, data);
      }
    });

  test('an aborted read rejects with the abort, never as a finished answer', async () => {
    const abort = new AbortController();
    // As fetch does: aborting errors the body that is being read.
    const stream = new ReadableStream({
      start(controller) {
        controller.enqueue(encoder.encode(event('content', { text: 'a' })));
        abort.signal.addEventListener('abort',
          () => controller.error(new DOMException('stopped', 'AbortError')));
      },
    });
    const events = [];
    const reading = readTurnEvents(stream, (name) => {
      events.push(name);
      abort.abort();
    }, abort.signal);
    await assert.rejects(reading, { name: 'AbortError' });
    assert.deepEqual(events, ['content']);
  });
});

describe('reasoning and answer', () => {
  const SPLITS = [
    ['no reasoning', 'Just the answer.', '', 'Just the answer.'],
    ['a think block at the start', '<think>\nLet me see.\n</think>\n\nThe answer.', 'Let me see.',
      'The answer.'],
    ['reasoning closed by a lone </think>', 'The user asks X.\n</think>\nThe answer.',
      'The user asks X.', 'The answer.'],
    ['an unclosed think block is all reasoning', '  <think>Still thinking', 'Still thinking', ''],
    ['only the first </think> ends the reasoning', 'a</think>b</think>c', 'a', 'b</think>c'],
    ['nothing after the reasoning', '<think>x</think>', 'x', ''],
    ['not text', null, '', ''],
  ];
  for (const [name, content, reasoning, answer] of SPLITS) {
    test(name, () => assert.deepEqual(splitReasoning(content), { reasoning, answer }));
  }

  test('the folded block says how long the model thought', () => {
    assert.equal(thoughtLabel(0.2), 'Thought for 1 s');
    assert.equal(thoughtLabel(12.4), 'Thought for 12 s');
    assert.equal(thoughtLabel(125), 'Thought for 2 min 05 s');
  });

  test('the downloaded conversation leaves the reasoning out', () => {
    const file = conversationMarkdown([
      { role: 'system', content: 'You are...' },
      { role: 'user', content: 'What is p?' },
      { role: 'assistant', content: '<think>Momentum.</think>\n\np = m v' },
      { role: 'user', content: 'And E?' },
      { role: 'assistant', content: 'Energy first.\n</think>\nE = m c^2' },
      { role: 'assistant', content: '<think>stopped while thinking' },
    ], new Date(2026, 0, 2, 3, 4));
    assert.equal(file, '# Study conversation, 2026-01-02 03:04\n\n## You\n\nWhat is p?\n\n'
      + '## Assistant\n\np = m v\n\n## You\n\nAnd E?\n\n## Assistant\n\nE = m c^2\n');
  });
});
