// What the page makes of a context preview and of a conversation that no longer fits.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { loadWarning } from '../../static/js/context_preview.js';
import {
  dialogueWithoutContext, entriesWithoutContext, isOverflow, overflowMessage, windowInText,
} from '../../static/js/overflow.js';

const INTRO = 'Here is my reference context for our session:\n\n';
const ACK = 'Thank you. I have loaded all context files into memory and am ready to answer your '
  + 'questions using this information.';

test('a load is questioned only when it would not fit the window or repeats one', () => {
  const preview = (tokens, alreadyLoaded, count = 'estimate') => ({
    files: [], characters: tokens * 3, estimated_tokens: tokens, already_loaded: alreadyLoaded,
    token_count: count,
  });
  const cases = [
    [preview(100, false), 8192, null],
    [preview(100, false), null, null],
    [preview(5300000, false), null, null],
    [preview(5300000, false), 8192, 'These files are about 5,300,000 tokens; this model holds '
      + '8,192. Every later message would fail. Load anyway?'],
    [preview(9000, false, 'model server'), 8192, 'These files are 9,000 tokens; this model holds '
      + '8,192. Every later message would fail. Load anyway?'],
    [preview(100, true), 8192, 'These files are already loaded in this conversation; loading '
      + 'them again puts them in twice. Load anyway?'],
  ];
  for (const [body, window, expected] of cases) {
    assert.equal(loadWarning(body, window), expected, JSON.stringify([body, window]));
  }
});

test('an overflow is recognised and told plainly, with the window when it is known', () => {
  const text = "Agent error: the conversation no longer fits in the model's context window of "
    + '8192 tokens (the model server answered 400: too long)';
  assert.ok(isOverflow(text));
  assert.ok(!isOverflow('Agent error: the model server answered 500: boom'));
  assert.equal(windowInText(text), 8192);
  assert.equal(windowInText('Agent error: nothing'), null);
  assert.equal(overflowMessage(8192),
    "This conversation no longer fits in the model's context window (8,192 tokens).");
  assert.match(overflowMessage(null), /does not say how large it is/);
});

test('continuing keeps the dialogue without the loaded files and the failed question', () => {
  const call = { id: 'c1', type: 'function', function: { name: 'save_note_to_disk', arguments: '{}' } };
  const dialogue = [
    { role: 'user', content: 'What is light?' },
    { role: 'assistant', content: 'A wave.' },
    { role: 'user', content: 'Save it.' },
    { role: 'assistant', content: null, tool_calls: [call] },
    { tool_call_id: 'c1', role: 'tool', name: 'save_note_to_disk', content: 'Success' },
    { role: 'assistant', content: 'Saved.' },
  ];
  const messages = [
    { role: 'system', content: 'You are...' },
    { role: 'user', content: `${INTRO}--- FILE: a.md ---\nalpha\n` },
    { role: 'assistant', content: ACK },
    ...dialogue.slice(0, 2),
    { role: 'user', content: `${INTRO}--- FILE: a.md ---\nalpha\n` },
    { role: 'assistant', content: ACK },
    ...dialogue.slice(2),
    { role: 'user', content: 'And now?' },
  ];
  assert.deepEqual(dialogueWithoutContext(messages), dialogue);
  assert.deepEqual(dialogueWithoutContext([messages[0]]), []);

  const entries = [
    { kind: 'notice', text: 'Context loaded successfully.' },
    { kind: 'user', text: 'What is light?' },
    { kind: 'reply', markdown: 'A wave.' },
    { kind: 'user', text: 'And now?' },
    { kind: 'error', text: 'Agent error: ...' },
  ];
  assert.deepEqual(entriesWithoutContext(entries), entries.slice(1, 3));
});
