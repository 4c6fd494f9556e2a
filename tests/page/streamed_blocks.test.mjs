// Which blocks of a streamed reply stay when the program's rendering of the whole reply takes
// its place: those it shares at the start and at the end; the ones between are drawn again.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sharedBlocks } from '../../static/js/streamed_reply.js';

test('the blocks shared at the start and the end, never counted twice', () => {
  const CASES = [
    // [shown, wanted, {start, end}]
    [['a', 'b', 'c'], ['a', 'b', 'c'], { start: 3, end: 0 }],
    [['a', 'b'], ['a', 'b', 'c'], { start: 2, end: 0 }],
    [['a', 'x', 'c'], ['a', 'b', 'c'], { start: 1, end: 1 }],
    [['x', 'b', 'c'], ['a', 'b', 'c'], { start: 0, end: 2 }],
    [['a', 'a'], ['a', 'a', 'a'], { start: 2, end: 0 }],
    [['a', 'b', 'a'], ['a', 'a'], { start: 1, end: 1 }],
    [[], ['a'], { start: 0, end: 0 }],
    [['a'], [], { start: 0, end: 0 }],
  ];
  for (const [shown, wanted, expected] of CASES) {
    assert.deepEqual(sharedBlocks(shown, wanted), expected, `${shown} -> ${wanted}`);
  }
});
