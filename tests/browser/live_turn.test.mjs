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

// llama.cpp's timings for a reply read at 180 prompt tokens a second and written at 14 a second.
const TIMINGS = {
  prompt_n: 900, prompt_ms: 5000, prompt_per_second: 180,
  predicted_n: 28, predicted_ms: 2000, predicted_per_second: 14,
};

// The status line's reading part, as the student sees it.
const readingLine = (page) => page.locator('#status.running #reading:not([hidden])');

describe('the wait and the reply', { concurrency: false }, () => {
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
});
