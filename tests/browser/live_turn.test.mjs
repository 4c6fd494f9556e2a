// The page while a turn waits and streams, and after it: the model reading the conversation
// (llama.cpp's progress, or the estimate from the last reading rate), "Writing a note…" while a
// note's arguments stream, the speed in a reply's small print, a reply the model was cut off in
// (its mark, Continue and the ways out, kept after a reload and in the list's copy), Enter while
// a reply streams, and a reload mid-stream that takes the reply up where it was. In Chromium
// against the real program and the fake model program; every wait is on a state the page, the
// program or the fake reports (the fake holds each reply at a gate until the test releases it).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { PAGE_URL, Stack, WAIT_MS } from './harness.mjs';

const FAKE = 'http://127.0.0.1:1234';
const WINDOW = 8192;

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

async function setDiscovery(discovery) {
  const reply = await fetch(`${FAKE}/__fake/discovery`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(discovery),
  });
  assert.equal(reply.status, 200, await reply.text());
}

// Makes the fake a llama.cpp server with an 8,192-token window (or none, `kind` 'none') and
// waits until the program reports it, so that the page's first look and the next turn see it.
async function serveAs(kind) {
  await setDiscovery(kind === 'none' ? { kind } : { kind, context_window: WINDOW });
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const report = await (await fetch(`${PAGE_URL}api/model`)).json();
    if (kind === 'none' ? report.server === null : report.server === kind) return;
    assert.ok(Date.now() < deadline, `the program still reports ${JSON.stringify(report)}`);
    await sleep(200);
  }
}

const saveCall = (id, args) => ({
  id, type: 'function', function: { name: 'save_note_to_disk', arguments: JSON.stringify(args) },
});

const shot = (tab, name, colorScheme, width) => tab.page.screenshot({
  path: path.join(stack.screenshotDir, `live-${name}-${colorScheme}-${width}.png`),
});

async function typeAndSend(tab, text) {
  await tab.page.locator('#message').fill(text);
  await tab.page.locator('#message').press('Enter');
}

// Waits until the last reply's body shows `text`.
async function waitForText(tab, text) {
  await tab.page.waitForFunction((wanted) => [...document.querySelectorAll(
    '#conversation .entry.assistant .reply-body')].at(-1)?.textContent.includes(wanted), text);
}

// Resolves once the program reports no turn running on the tab's session.
async function waitUntilTurnEnded(tab) {
  const url = new URL(`/api/session/${await tab.sessionId()}/turn`, PAGE_URL);
  for (;;) {
    const reply = await tab.page.request.get(url.href);
    if (reply.status() !== 200 || (await reply.json()).running !== true) return;
    await tab.page.waitForTimeout(50);
  }
}

// Reloads the tab while a reply streams: the page is started once it is ready (the reply it
// takes up is still being typeset as it grows).
async function reloadMidStream(tab) {
  await tab.page.reload();
  await tab.page.waitForSelector('body[data-ready="true"]');
}

// llama.cpp's timings for a reply read at 180 prompt tokens a second and written at 14 a second.
const TIMINGS = {
  prompt_n: 900, prompt_ms: 5000, prompt_per_second: 180,
  predicted_n: 28, predicted_ms: 2000, predicted_per_second: 14,
};

// The status line's reading part, as the student sees it.
const readingLine = (page) => page.locator('#status.running #reading:not([hidden])');

describe('the wait and the reply', { concurrency: false }, () => {
  test('llama.cpp\'s progress reading the conversation shows, with the cache\'s part, until the '
    + 'reply begins', async () => {
    await serveAs('llama.cpp');
    const tab = await stack.openPage();
    const { page } = tab;
    // 6,100 tokens, 3,400 cached; 1,539 of the 2,700 to read read in 6 s.
    await stack.script({
      content: 'Read it all.',
      prompt_progress: [{ total: 6100, cache: 3400, processed: 3400, time_ms: 0 },
        { total: 6100, cache: 3400, processed: 4939, time_ms: 6000 }],
      piece_hold: 'reading', hold_after: 2,
    });
    await typeAndSend(tab, 'A long question');
    await stack.waitUntilHeld('reading');
    await readingLine(page).waitFor();
    await page.waitForFunction(() => document.querySelector('#reading .reading-text')
      ?.textContent.endsWith('· about 5 s left'));
    assert.equal(await page.locator('#reading .reading-text').textContent(),
      'Reading the conversation: 57 % · about 5 s left');
    assert.equal(await page.locator('#reading .reading-detail').textContent(),
      'Reading 2,700 new tokens (3,400 already cached)');
    // The request asked for the progress, as only a llama.cpp server is asked.
    assert.equal((await stack.modelRequests()).at(-1).return_progress, true);
    await stack.release('reading');
    await tab.waitForAnswer(1);
    assert.ok(await page.locator('#reading').isHidden());
    await tab.assertClean();
    await tab.close();
  });

  test('without progress the wait is estimated from the last reading rate, also after a reload; '
    + 'each reply shows the speed it was written at', async () => {
    await serveAs('none');
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script({ content: 'First answer.', timings: TIMINGS,
      usage: { prompt_tokens: 3580, completion_tokens: 20 } });
    await tab.send('First question');
    assert.equal(await tab.lastReply().locator('.reply-speed').textContent(), '14 tokens/s');
    // 3,600 tokens and the message at 180 a second: about 20 s.
    for (const reload of [false, true]) {
      if (reload) await tab.reload();
      const gate = `estimate-${reload}`;
      await stack.script({ content: 'Later answer.', hold: gate, timings: TIMINGS,
        usage: { prompt_tokens: 3580, completion_tokens: 20 } });
      await typeAndSend(tab, 'Next');
      await stack.waitUntilHeld(gate);
      await readingLine(page).waitFor();
      assert.match(await page.locator('#reading .reading-text').textContent(),
        /^Reading the conversation: about (1\d|20) s left$/);
      assert.equal(await page.locator('#reading .reading-detail').textContent(), '(estimate)');
      await stack.release(gate);
      await tab.waitForAnswer(reload ? 3 : 2);
    }
    // Kept with the reply: a reload shows the speed again.
    await tab.reload();
    assert.deepEqual(await page.locator('.entry.assistant .reply-speed').allTextContents(),
      ['14 tokens/s', '14 tokens/s', '14 tokens/s']);
    await tab.assertClean();
    await tab.close();
  });

  test('while a note\'s arguments stream the reply says "Writing a note…" with its file name, '
    + 'and the reasoning\'s time stops where the call began', async () => {
    await serveAs('none');
    const tab = await stack.openPage();
    const { page } = tab;
    const reasoning = 'A note on momentum.';
    const args = { filename: 'momentum.md', content: `${'Momentum is mass times velocity. '
      .repeat(8)}`, folder: 'Physics', tags: ['mechanics'] };
    // The role, the reasoning in one piece, the call's id and name, then its arguments four
    // characters a piece: held once the file name is complete, in the middle of the content.
    const named = JSON.stringify(args).indexOf('"content"');
    await stack.script(
      { content: null, reasoning, piece_chars: 4, tool_calls: [saveCall('call_1', args)],
        piece_hold: 'arguments', hold_after: 2 + Math.ceil(reasoning.length / 4)
          + Math.ceil(named / 4) + 4 },
      { content: 'Saved it.' },
    );
    await typeAndSend(tab, 'Save a note on momentum');
    await stack.waitUntilHeld('arguments');
    const writing = page.locator('.entry.assistant .tool-writing');
    await writing.locator('.tool-writing-file').waitFor();
    assert.equal(await writing.innerText(), 'Writing a note… momentum.md');
    const label = page.locator('.entry.assistant .thinking-label');
    assert.match(await label.textContent(), /^Thought for \d+ s$/);
    assert.equal(await page.locator('.entry.assistant .thinking.live').count(), 0);
    await stack.release('arguments');
    await tab.waitForAnswer(1);
    assert.equal(await writing.count(), 0);
    assert.match(await tab.lastReply().locator('.tool-ok').textContent(), /^Saved: .*momentum\.md$/);
    await tab.assertClean();
    await tab.close();
  });

  test('a reply the model was cut off in is marked, with Continue and the ways out; the mark '
    + 'stays after a reload and in the list\'s copy', async () => {
    await serveAs('llama.cpp');
    const tab = await stack.openPage();
    const { page } = tab;
    // At 6,601 of 8,192 tokens (past 80 %, with room left for a reply) the window is full; at
    // 1,010 the model reached its length limit.
    await stack.script(
      { content: 'How many dimensions doe', finish_reason: 'length',
        usage: { prompt_tokens: 6580, completion_tokens: 21 } },
      { content: 'Three, as I said', finish_reason: 'length',
        usage: { prompt_tokens: 1000, completion_tokens: 10 } },
    );
    await tab.send('How many dimensions does space have?');
    const first = tab.entries('assistant').first();
    assert.equal(await first.locator('.cut-off-text').textContent(),
      "Cut off: the model's window is full");
    // No files are loaded: the way out is a new conversation.
    assert.deepEqual(await first.locator('.cut-off-actions button').allTextContents(),
      ['Continue', 'Start a new conversation']);
    await first.getByRole('button', { name: 'Continue', exact: true }).click();
    await tab.waitForAnswer(2);
    const asked = (await stack.lastModelMessages()).filter((m) => m.role === 'user').at(-1);
    assert.equal(asked.content, 'Continue from where you stopped.');
    const second = tab.lastReply();
    assert.equal(await second.locator('.cut-off-text').textContent(),
      'Cut off: the model reached its length limit');
    assert.deepEqual(await second.locator('.cut-off-actions button').allTextContents(),
      ['Continue']);
    // Only the latest reply offers its buttons.
    assert.ok(await first.locator('.cut-off-actions').isHidden());

    const marks = async () => page.locator('.entry.assistant .cut-off-text').allTextContents();
    const expected = ["Cut off: the model's window is full",
      'Cut off: the model reached its length limit'];
    await tab.reload();
    assert.deepEqual(await marks(), expected);
    assert.ok(await tab.lastReply().locator('.cut-off-actions').isVisible());
    // The list's copy: a new conversation, then this one reopened from the list.
    await page.locator('#new-conversation').click();
    await page.locator('#welcome').waitFor();
    await page.locator('#conversations-toggle').click();
    await page.locator('#conversations-list .conversation-entry', {
      hasText: 'How many dimensions',
    }).locator('.conversation-item').click();
    await page.locator('#conversation .entry.assistant').nth(1).waitFor();
    assert.deepEqual(await marks(), expected);
    await tab.assertClean();
    await tab.close();
  });

  test('Enter while a reply streams says why nothing was sent, and sends nothing', async () => {
    await serveAs('none');
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script({ content: 'Part one, then more.', piece_chars: 5, piece_hold: 'enter',
      hold_after: 2 });
    const requests = (await stack.modelRequests()).length;
    await typeAndSend(tab, 'A long one');
    await page.locator('.entry.assistant[data-stream="live"]').waitFor();
    await typeAndSend(tab, 'And another thing');
    const hint = page.locator('#composer-hint');
    await hint.waitFor();
    assert.equal(await hint.textContent(), 'Wait for the reply, or Stop it');
    assert.equal(await page.locator('#message').inputValue(), 'And another thing');
    assert.equal(await tab.entries('user').count(), 1);
    await stack.release('enter');
    await tab.waitForAnswer(1);
    assert.ok(await hint.isHidden());
    // The model was asked once: the second message never went out.
    assert.equal((await stack.modelRequests()).length, requests + 1);
    assert.equal(await tab.entries('user').count(), 1);
    await tab.assertClean();
    await tab.close();
  });

  test('a reload while a reply streams takes it up where it was, reasoning included, and it goes '
    + 'on; Stop then ends it', async () => {
    await serveAs('none');
    const tab = await stack.openPage();
    const { page } = tab;
    const reasoning = 'Biology, then chemistry.';
    const before = 'Photosynthesis turns light,\n\nwater and carbon dioxide ';
    await stack.script({ content: `${before}into sugar.`, reasoning, piece_chars: 1,
      piece_hold: 'reload', hold_after: 1 + reasoning.length + before.length });
    await typeAndSend(tab, 'Photosynthesis?');
    await waitForText(tab, 'carbon dioxide');
    await reloadMidStream(tab);
    const reply = page.locator('.entry.assistant[data-stream="live"]');
    await reply.waitFor();
    await waitForText(tab, 'Photosynthesis turns light,');
    assert.equal(await reply.locator('.thinking-text').textContent(), reasoning);
    assert.equal(await reply.locator('.stopped-mark').count(), 0);
    assert.ok(await page.locator('#stop').isVisible());
    await stack.release('reload');
    await page.locator('.entry.assistant[data-stream="done"]').waitFor();
    await tab.waitForAnswer(1);
    assert.equal(await tab.entries('assistant').count(), 1);
    assert.equal((await tab.lastReply().locator('.reply-body').textContent()).trim()
      .replace(/\s+/g, ' '), 'Photosynthesis turns light, water and carbon dioxide into sugar.');
    // Nothing doubled or lost: the reply is the program's once, and kept so after a reload.
    await tab.reload();
    assert.equal(await tab.entries('assistant').count(), 1);
    assert.equal(await tab.lastReply().locator('.stopped-mark').count(), 0);

    // Taken up again after a reload, the turn still stops with Stop.
    // The role, the reasoning in two pieces, then "Once ".
    await stack.script({ content: 'Once upon a time, never ended.', reasoning: 'A story.',
      piece_chars: 5, piece_hold: 'stop-after-reload', hold_after: 4 });
    await typeAndSend(tab, 'A story');
    await waitForText(tab, 'Once');
    await reloadMidStream(tab);
    await page.locator('.entry.assistant[data-stream="live"]').waitFor();
    await page.locator('#stop').click();
    await page.locator('.entry.assistant[data-stream="stopped"]').waitFor();
    await waitUntilTurnEnded(tab);
    await stack.release('stop-after-reload');
    await page.locator('#send:enabled').waitFor();
    assert.equal(await tab.lastReply().locator('.stopped-mark').textContent(), 'Stopped');
    await tab.assertClean();
    await tab.close();
  });

  test('screenshots: a cut-off reply, the progress line with Enter\'s hint, a note being written',
    async () => {
      await serveAs('llama.cpp');
      for (const [colorScheme, width, height] of [['light', 1100, 900], ['dark', 1100, 900],
        ['light', 360, 780], ['dark', 360, 780]]) {
        const tab = await stack.openPage({ colorScheme, width, height });
        const { page } = tab;
        const gate = `${colorScheme}-${width}`;
        const stopHeld = async (held) => {
          await page.locator('#stop').click();
          await waitUntilTurnEnded(tab);
          await stack.release(held);
          await page.locator('#send:enabled').waitFor();
        };
        await stack.script({ content: 'The Fourier transform writes a signal as a sum of waves, '
          + 'one for each frequency, and the answer goes on until the model stops mid-',
        reasoning: 'A long explanation.', finish_reason: 'length', timings: TIMINGS,
        usage: { prompt_tokens: 6580, completion_tokens: 40 } });
        await tab.send('Explain the Fourier transform');
        await tab.lastReply().locator('.cut-off').waitFor();
        await shot(tab, 'cut-off', colorScheme, width);

        await stack.script({ content: 'More.', piece_hold: `read-${gate}`, hold_after: 1,
          prompt_progress: [{ total: 7500, cache: 6600, processed: 7210, time_ms: 2800 }] });
        await typeAndSend(tab, 'Go on');
        await readingLine(page).waitFor();
        await typeAndSend(tab, 'And this?');
        await page.locator('#composer-hint').waitFor();
        await shot(tab, 'reading', colorScheme, width);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
        await stopHeld(`read-${gate}`);

        const args = { filename: 'fourier-transform.md', content: 'A sum of waves. '.repeat(20),
          folder: 'Maths', tags: ['signals'] };
        await stack.script({ content: null, reasoning: 'Save it.', piece_chars: 8,
          tool_calls: [saveCall('call_1', args)], piece_hold: `note-${gate}`, hold_after: 8 });
        await typeAndSend(tab, 'Save a note on it');
        await page.locator('.entry.assistant .tool-writing-file').waitFor();
        await shot(tab, 'writing', colorScheme, width);
        assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
        await stopHeld(`note-${gate}`);
        await tab.assertClean();
        await tab.close();
      }
    });
});
