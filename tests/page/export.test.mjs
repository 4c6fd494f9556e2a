// "Download as Markdown": what the file says for each kind of transcript entry.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { conversationMarkdown, loadedFilesLine } from '../../static/js/export.js';
import { loadedFiles } from '../../static/js/overflow.js';

const INTRO = 'Here is my reference context for our session:\n\n';
const ACK = 'Thank you. I have loaded all context files into memory and am ready to answer your '
  + 'questions using this information.';
// The context text as a load joins it: one block per file, blocks joined by a line end.
const contextText = (files) => files
  .map(([path, text]) => `--- FILE: ${path} ---\n${text}\n`).join('\n');
const DATE = new Date(2026, 11, 17, 9, 5);

describe('the files a context message holds', () => {
  const cases = [
    ['three files', [['a.md', '# A\n\nalpha'], ['notes/b.md', 'beta'], ['c.md', '']],
      ['a.md', 'notes/b.md', 'c.md']],
    ['one file', [['only.md', 'text']], ['only.md']],
    // A header-like line inside a file's text, not after an empty line, is that file's text.
    ['a file that quotes a header', [['a.md', 'see\n--- FILE: fake.md ---\nhere'], ['b.md', 'b']],
      ['a.md', 'b.md']],
  ];
  for (const [name, files, paths] of cases) {
    test(name, () => assert.deepEqual(loadedFiles(INTRO + contextText(files)), paths));
  }

  test('a message that is not a context load holds none', () => {
    assert.equal(loadedFiles('--- FILE: a.md ---\nnot loaded, only typed'), null);
    assert.equal(loadedFiles(null), null);
  });
});

describe('the downloaded conversation', () => {
  test('names the loaded files in one line instead of their text', () => {
    const files = [['a.md', 'alpha '.repeat(1000)], ['b.md', 'beta'], ['c.md', 'gamma']];
    const markdown = conversationMarkdown([
      { role: 'system', content: 'You are a tutor.' },
      { role: 'user', content: INTRO + contextText(files) },
      { role: 'assistant', content: ACK },
      { role: 'user', content: 'What is alpha?' },
      { role: 'assistant', content: '<think>hm</think>Alpha is the first letter.' },
    ], DATE);
    assert.equal(markdown, '# Study conversation, 2026-12-17 09:05\n\n'
      + '## You\n\nLoaded 3 context files: a.md, b.md, c.md\n\n'
      + `## Assistant\n\n${ACK}\n\n`
      + '## You\n\nWhat is alpha?\n\n'
      + '## Assistant\n\nAlpha is the first letter.\n');
  });

  test('says one file in the singular', () => {
    assert.equal(loadedFilesLine(['a.md']), 'Loaded 1 context file: a.md');
  });
});
