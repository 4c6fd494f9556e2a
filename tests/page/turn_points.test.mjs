// Where a message of the page stands in the program's transcript, for Regenerate, Edit and
// Retry: the page's user entries and the transcript's questions go one for one; context loads
// and tool rounds lie between them.

import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  askedBefore, editedTitle, isLatestMessage, transcriptIndexOf,
} from '../../static/js/turn_points.js';

// The program's texts are generated into the built static folder only.
const { CONTEXT_ACK, CONTEXT_INTRO } = await import(
  pathToFileURL(path.join(process.env.STUDY_STATIC_OUT, 'js', 'wire_texts.js')).href);

const user = (content) => ({ role: 'user', content });
const assistant = (content, more = {}) => ({ role: 'assistant', content, ...more });

const TRANSCRIPT = [
  { role: 'system', content: 'You are a study assistant.' },
  user(`${CONTEXT_INTRO}--- FILE: a.md ---\ntext`), assistant(CONTEXT_ACK),
  user('What is a vector?'), assistant('A quantity with a direction.'),
  user('Save it'), assistant(null, { tool_calls: [{ id: 'c1' }] }),
  { role: 'tool', tool_call_id: 'c1', content: 'Success: Note saved successfully to /kb/a.md' },
  assistant('Saved.'),
  user('And a matrix?'),
];
const ENTRIES = [
  { kind: 'notice', text: 'Context loaded successfully.' },
  { kind: 'user', text: 'What is a vector?' }, { kind: 'reply', markdown: 'A quantity…' },
  { kind: 'user', text: 'Save it' }, { kind: 'reply', markdown: 'Saved.' },
  { kind: 'user', text: 'And a matrix?' }, { kind: 'error', text: 'Agent error: boom' },
];

describe('the transcript index of a message', () => {
  test('counts the questions, not the context loads or the tool rounds', () => {
    assert.equal(transcriptIndexOf(TRANSCRIPT, ENTRIES, 1), 3);
    assert.equal(transcriptIndexOf(TRANSCRIPT, ENTRIES, 3), 5);
    assert.equal(transcriptIndexOf(TRANSCRIPT, ENTRIES, 5), 9);
  });

  test('is null for a message the program never got', () => {
    assert.equal(transcriptIndexOf(TRANSCRIPT.slice(0, 9), ENTRIES, 5), null);
    assert.equal(transcriptIndexOf([TRANSCRIPT[0]], ENTRIES, 1), null);
  });
});

test('the latest message and the message a reply answers', () => {
  assert.equal(isLatestMessage(ENTRIES, 5), true);
  assert.equal(isLatestMessage(ENTRIES, 3), false);
  assert.equal(askedBefore(ENTRIES, 6), ENTRIES[5]);
  assert.equal(askedBefore(ENTRIES, 2), ENTRIES[1]);
  assert.equal(askedBefore(ENTRIES, 0), undefined);
  assert.equal(askedBefore(ENTRIES, -1), undefined);
  // An entry kept broken (a record the browser lost part of) counts for nothing.
  const broken = [ENTRIES[1], null, ENTRIES[2]];
  assert.equal(askedBefore(broken, 2), ENTRIES[1]);
  assert.equal(isLatestMessage(broken, 0), true);
  assert.equal(transcriptIndexOf(TRANSCRIPT, [null, ...ENTRIES], 6), 9);
});

test('a conversation continued from an earlier point is "… (edited)", once', () => {
  assert.equal(editedTitle('What is a vector?'), 'What is a vector? (edited)');
  assert.equal(editedTitle('What is a vector? (edited)'), 'What is a vector? (edited)');
});
