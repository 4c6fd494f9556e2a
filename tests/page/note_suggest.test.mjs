// What the "Save as note" form starts with: the title, the folder, the file name and the tags.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  fileNameFor, parseTags, subjectFolder, suggestedFolder, suggestedTitle,
} from '../../static/js/note_suggest.js';

describe('the title', () => {
  const cases = [
    ['## Eigenvalues and **Eigenvectors**\n\ntext', 'Eigenvalues and Eigenvectors'],
    ['Intro line\n\n# The `map` function #\n', 'The map function'],
    ['```md\n# not a heading\n```\nGradient descent steps against the gradient, always.',
      'Gradient descent steps against the gradient'],
    ['A [link](http://x) and *emphasis*: done.', 'A link and emphasis: done'],
    ['', ''],
  ];
  for (const [markdown, title] of cases) {
    test(JSON.stringify(markdown), () => assert.equal(suggestedTitle(markdown), title));
  }
});

describe('the folder', () => {
  test('is the subject words of the question', () => {
    assert.equal(subjectFolder('Can you explain eigenvalues of a matrix, please?'),
      'Eigenvalues Matrix');
    assert.equal(subjectFolder("What's the difference between mitosis and meiosis?"),
      'Mitosis Meiosis');
    assert.equal(subjectFolder('Erkläre die Straßenbahn'), 'Erkläre Die Straßenbahn');
    assert.equal(subjectFolder('what is it?'), '');
  });

  test('is the last folder a note of the conversation went to', () => {
    const entries = [
      { kind: 'user', text: 'Explain entropy' },
      { kind: 'reply', tools: [{ ok: true, text: 'Saved: /home/s/my_knowledge_base/Physics/entropy.md' }] },
      { kind: 'reply', tools: [{ ok: false, text: 'Error saving file: bad' }] },
      { kind: 'user', text: 'Explain enthalpy' },
    ];
    assert.equal(suggestedFolder(entries, 'Explain enthalpy'), 'Physics');
    entries.push({ kind: 'reply', tools: [], savedNotes: [
      { text: 'Saved: /home/s/my_knowledge_base/Chemistry/enthalpy.md' }] });
    assert.equal(suggestedFolder(entries, 'x'), 'Chemistry');
    const top = [{ kind: 'reply', tools: [{ ok: true, text: 'Saved: /k/my_knowledge_base/a.md' }] }];
    assert.equal(suggestedFolder(top, 'Explain entropy'), '');
    assert.equal(suggestedFolder([], 'Explain entropy'), 'Entropy');
    assert.equal(suggestedFolder([], 'why?'), 'Notes');
  });
});

test('the file name is the title, as the tool keeps it', () => {
  assert.equal(fileNameFor('Eigenvalues & Eigenvectors'), 'eigenvalues-eigenvectors.md');
  assert.equal(fileNameFor('  Straßen, Wege  '), 'straßen-wege.md');
  assert.equal(fileNameFor('!!!'), 'note.md');
});

test('the tags are the comma-separated words', () => {
  assert.deepEqual(parseTags(' linear algebra, maths ,, '), ['linear algebra', 'maths']);
  assert.deepEqual(parseTags(''), []);
});
