// What the page makes of a context preview and of a conversation that no longer fits.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  chosenPreview, fileTokens, loadWarning, readableFiles,
} from '../../static/js/context_preview.js';
import {
  dialogueWithoutContext, entriesWithoutContext, isOverflow, overflowMessage, windowInText,
} from '../../static/js/overflow.js';

const INTRO = 'Here is my reference context for our session:\n\n';
const ACK = 'Thank you. I have loaded all context files into memory and am ready to answer your '
  + 'questions using this information.';

test('a load is questioned when it would not fit what is left of the window, or repeats one',
  () => {
    const preview = (tokens, alreadyLoaded, count = 'estimate') => ({
      files: [], characters: tokens * 3, estimated_tokens: tokens, already_loaded: alreadyLoaded,
      token_count: count,
    });
    const cases = [
      // [preview, room left beside the conversation and a reply, window, expected]
      [preview(100, false), 7000, 8192, null],
      [preview(100, false), null, null, null],
      [preview(5300000, false), null, null, null],
      // 2,938 tokens against a window of 8,192 but only 1,898 left: questioned.
      [preview(2938, false), 1898, 8192, 'These files are about 2,938 tokens; the model\'s '
        + '8,192-token window has room for about 1,898 more beside this conversation and a reply. '
        + 'Every later message would fail. Load anyway?'],
      [preview(1898, false), 1898, 8192, null],
      [preview(9000, false, 'model server'), -200, 8192, 'These files are 9,000 tokens; the '
        + "model's 8,192-token window has no room left beside this conversation and a reply. "
        + 'Every later message would fail. Load anyway?'],
      [preview(100, true), 7000, 8192, 'These files are already loaded in this conversation; '
        + 'loading them again puts them in twice. Load anyway?'],
    ];
    for (const [body, room, window, expected] of cases) {
      assert.equal(loadWarning(body, room, window), expected, JSON.stringify([body, room]));
    }
    assert.match(loadWarning(preview(3000, false), 1898, 8192, false), /room for 1,898 more/);
  });

test('the ticked files share the preview\'s count by their characters', () => {
  const preview = {
    files: [{ path: 'a.md', characters: 3000, skipped: null },
      { path: 'b.md', characters: 1000, skipped: null },
      { path: 'bad.md', characters: 0, skipped: 'not valid UTF-8' }],
    characters: 4200, estimated_tokens: 1200, already_loaded: false, token_count: 'model server',
  };
  assert.deepEqual(readableFiles(preview).map((file) => file.path), ['a.md', 'b.md']);
  assert.deepEqual([fileTokens(preview, preview.files[0]), fileTokens(preview, preview.files[1])],
    [900, 300]);
  const cases = [
    // [ticked, chosen, all, characters, tokens, count]
    [['a.md', 'b.md'], 2, true, 4200, 1200, 'model server'],
    [['a.md'], 1, false, 3150, 900, 'estimate'],
    [['b.md'], 1, false, 1050, 300, 'estimate'],
    [[], 0, false, 0, 0, 'estimate'],
  ];
  for (const [ticked, chosen, all, characters, tokens, count] of cases) {
    const got = chosenPreview(preview, new Set(ticked));
    assert.deepEqual([got.chosen, got.all, got.characters, got.estimated_tokens, got.token_count],
      [chosen, all, characters, tokens, count], ticked.join());
  }
  // Only the ticked files are questioned.
  assert.notEqual(loadWarning(chosenPreview(preview, new Set(['a.md', 'b.md'])), 1000, 8192), null);
  assert.equal(loadWarning(chosenPreview(preview, new Set(['b.md'])), 1000, 8192), null);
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
  // Before a send nothing has failed: the last question and its answer stay.
  assert.deepEqual(dialogueWithoutContext(messages.slice(0, -1), { failed: false }), dialogue);
  assert.deepEqual(dialogueWithoutContext([messages[0]]), []);

  const entries = [
    { kind: 'notice', text: 'Context loaded successfully.' },
    { kind: 'user', text: 'What is light?' },
    { kind: 'reply', markdown: 'A wave.' },
    { kind: 'user', text: 'And now?' },
    { kind: 'error', text: 'Agent error: ...' },
  ];
  assert.deepEqual(entriesWithoutContext(entries), entries.slice(1, 3));
  assert.deepEqual(entriesWithoutContext(entries.slice(0, 3), { failed: false }),
    entries.slice(1, 3));
});
