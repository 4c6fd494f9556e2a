// Long texts go in as blocks: textChunks cuts a text into pieces of at most a size, each ending
// at a line break or a space near its end when there is one, and together they are the text.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { formatSize, textChunks } from '../../static/js/long_text.js';

describe('long texts', () => {
  test('the pieces are the text, none too long, cut at a line break or a space near the end',
    () => {
      const cases = [
        // [text, size, the pieces]
        ['', 8, ['']],
        ['short', 8, ['short']],
        ['one two three', 8, ['one two ', 'three']],
        ['abcdef ghij', 8, ['abcdef ', 'ghij']],
        // A line break before a space.
        ['abcdef\n ghi', 8, ['abcdef\n', ' ghi']],
        ['x'.repeat(20), 8, ['x'.repeat(8), 'x'.repeat(8), 'x'.repeat(4)]],
        // A break far from the end (before its last quarter) is not used.
        [`a ${'x'.repeat(18)}`, 8, ['a xxxxxx', 'x'.repeat(8), 'x'.repeat(4)]],
      ];
      for (const [text, size, pieces] of cases) {
        assert.deepEqual(textChunks(text, size), pieces, JSON.stringify(text));
      }
      const long = 'Think about microstates. '.repeat(40000);
      const chunks = textChunks(long);
      assert.equal(chunks.join(''), long);
      assert.ok(chunks.every((chunk) => chunk.length <= 16 * 1024 && chunk.endsWith(' ')));
    });

  test('sizes read as the page shows them', () => {
    assert.equal(formatSize(600008), '586 KB');
    assert.equal(formatSize(1500013), '1.4 MB');
    assert.equal(formatSize(100), '1 KB');
  });
});
