// What the page says about the program's answers: failed turns and the context notice.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  contextNotice, failedTurnEntry, failureText, isModelDown,
} from '../../static/js/outcomes.js';

describe('the error text of a failed request', () => {
  test('is the program\'s own error, else its status', () => {
    assert.equal(failureText(500, { error: 'Agent error: boom' }), 'Agent error: boom');
    assert.equal(failureText(502, {}), 'The program answered with status 502.');
    assert.equal(failureText(500, { error: { nested: 1 } }), 'The program answered with status 500.');
    assert.equal(failureText(500, undefined), 'The program answered with status 500.');
  });

  test('a failed turn can be retried unless the program refused the message', () => {
    assert.deepEqual(failedTurnEntry({ status: 500, body: { error: 'Agent error: x' } }, 'hi'),
      { kind: 'error', text: 'Agent error: x', retryText: 'hi', tools: [] });
    assert.equal(failedTurnEntry({ status: 400, body: { error: 'no message' } }, 'hi').retryText,
      undefined);
    const unreachable = failedTurnEntry({ error: new Error('not answering') }, 'hi');
    assert.deepEqual(unreachable, { kind: 'error', text: 'not answering', retryText: 'hi', tools: [] });
  });

  test('the model server being down is told by the program\'s text', () => {
    assert.ok(isModelDown('Agent error: cannot reach the model server at http://127.0.0.1:1234'));
    assert.ok(!isModelDown('Agent error: the model answered with status 500'));
  });
});

describe('the notice after loading the context', () => {
  test('lists the files the program skipped and why', () => {
    const notice = contextNotice({ loaded: true, message: 'Context loaded successfully.',
      skipped: [{ path: 'big.md', reason: 'larger than 10 MB' }, { path: 'x.md', reason: 'not UTF-8' }] });
    assert.deepEqual(notice, { kind: 'notice', tone: 'warning',
      text: 'Context loaded successfully. 2 files were skipped:',
      details: ['big.md: larger than 10 MB', 'x.md: not UTF-8'] });
    assert.equal(contextNotice({ loaded: false, message: 'No files.',
      skipped: [{ path: 'a.md', reason: 'unreadable' }] }).text, 'No files. One file was skipped:');
  });

  test('is the message alone when nothing was skipped or the program does not say', () => {
    for (const skipped of [[], undefined, 'garbage']) {
      assert.deepEqual(contextNotice({ loaded: true, message: 'Context loaded successfully.', skipped }),
        { kind: 'notice', tone: 'info', text: 'Context loaded successfully.', details: [] });
    }
    assert.equal(contextNotice({ loaded: false, message: 'No markdown files found.' }).tone, 'warning');
  });
});
