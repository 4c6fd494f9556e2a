// The event-stream reader: the same events however the text is split across reads.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { EventStreamParser } from '../../static/js/event_stream.js';

function parse(pieces) {
  const events = [];
  const parser = new EventStreamParser((event) => events.push(event));
  for (const piece of pieces) parser.push(piece);
  return { events, incomplete: parser.finish() };
}

// Every way of cutting `text` into two pieces, and into pieces of one character.
function splits(text) {
  const ways = [[text], [...text]];
  for (let i = 1; i < text.length; i += 1) ways.push([text.slice(0, i), text.slice(i)]);
  return ways;
}

const CASES = [
  ['one event', 'event: content\ndata: {"text":"Hi"}\n\n',
    [{ event: 'content', data: '{"text":"Hi"}' }]],
  ['CRLF line ends', 'event: html\r\ndata: {"append":"<p>a</p>"}\r\n\r\nevent: done\r\ndata: {}\r\n\r\n',
    [{ event: 'html', data: '{"append":"<p>a</p>"}' }, { event: 'done', data: '{}' }]],
  ['CR alone ends a line', 'event: a\rdata: 1\r\rdata: 2\r\r',
    [{ event: 'a', data: '1' }, { event: 'message', data: '2' }]],
  ['comments and keep-alives are skipped', ': keep-alive\n\n:x\nevent: content\n: inside\ndata: 1\n\n',
    [{ event: 'content', data: '1' }]],
  ['several data lines join with line breaks', 'event: x\ndata: first\ndata:second\ndata\n\n',
    [{ event: 'x', data: 'first\nsecond\n' }]],
  ['only one space after the colon is dropped', 'data:  two spaces\n\n',
    [{ event: 'message', data: ' two spaces' }]],
  ['an event without data is not sent; the name does not carry over',
    'event: lonely\n\ndata: after\n\n', [{ event: 'message', data: 'after' }]],
  ['unknown fields, id and retry are ignored', 'id: 7\nretry: 10\nfoo: bar\ndata: ok\n\n',
    [{ event: 'message', data: 'ok' }]],
  ['text outside ASCII, and colons in the value', 'event: content\ndata: {"text":"π: ≈ 3.14 🙂"}\n\n',
    [{ event: 'content', data: '{"text":"π: ≈ 3.14 🙂"}' }]],
];

describe('the event-stream reader', () => {
  for (const [name, text, expected] of CASES) {
    test(`${name}, split anywhere`, () => {
      for (const pieces of splits(text)) {
        const { events, incomplete } = parse(pieces);
        assert.deepEqual(events, expected, JSON.stringify(pieces));
        assert.equal(incomplete, false, JSON.stringify(pieces));
      }
    });
  }

  test('an event cut off before its blank line is dropped and reported at the end', () => {
    for (const tail of ['event: done\ndata: {}', 'event: done\ndata: {}\n', 'event: done\n', 'da']) {
      const { events, incomplete } = parse(['event: content\ndata: 1\n\n', tail]);
      assert.deepEqual(events, [{ event: 'content', data: '1' }], tail);
      assert.equal(incomplete, true, tail);
    }
  });

  test('a CR at the end of one piece and an LF at the start of the next are one line end', () => {
    const { events } = parse(['data: a\r', '\ndata: b\r', '\n\r', '\n']);
    assert.deepEqual(events, [{ event: 'message', data: 'a\nb' }]);
  });

  test('a long stream of small pieces keeps every event in order', () => {
    const text = Array.from({ length: 2000 }, (_, i) => `event: content\ndata: {"text":"${i}"}\n\n`)
      .join('');
    const pieces = [];
    for (let i = 0; i < text.length; i += 7) pieces.push(text.slice(i, i + 7));
    const { events } = parse(pieces);
    assert.equal(events.length, 2000);
    assert.deepEqual(events.map((e) => JSON.parse(e.data).text), Array.from({ length: 2000 }, (_, i) => `${i}`));
  });
});
