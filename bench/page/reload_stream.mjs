// A reload in the middle of a long streamed reply, in Chromium against the real program and the
// fake model program on the fixed ports: a 60 KB Markdown reply streams until half of it is out,
// where the fake holds it; the tab is reloaded several times, and each time the reloaded page
// takes the turn's stream up again. Reported: the time from the page's load (its navigation's
// start, on its own clock) until the reply is shown complete so far (every block that had come,
// the last one included) — the target: within 500 ms — and then that the reply goes on to its
// end once the fake lets the rest go.
//
//   node bench/page/reload_stream.mjs [build folder] [reloads]     (make bench runs it)

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const RELOADS = Number(process.argv[3] ?? 5);
process.env.STUDY_BINARY ??= path.join(build, 'study-assistant');
process.env.FAKE_MODEL ??= path.join(build, 'fake_model');
process.env.CHROMIUM ??= '/usr/bin/chromium';
process.env.SCREENSHOT_DIR ??= path.join(build, 'screenshots');
const { Stack } = await import('../../tests/browser/harness.mjs');
const { longReply } = await import('./long_reply.mjs');

const REPLY_BYTES = 60 * 1024;
const PIECE_CHARS = 20;
const TARGET_MS = 500;
const GATE = 'half-way';
const REASONING = 'The user wants a long worked answer.';

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// On the reloaded page: the moment (ms on its clock) the streaming reply shows `last`, the last
// block that had come before the fake held the reply.
function watchReply(last) {
  window.__shown = null;
  const check = () => {
    const body = document.querySelector('.entry.assistant[data-stream="live"] .reply-body');
    if (body?.textContent.includes(last)) {
      window.__shown = performance.now();
      return;
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

const stack = await Stack.start();
let failed = false;
try {
  const reply = longReply(REPLY_BYTES);
  const characters = [...reply];
  const pieces = Math.ceil(characters.length / PIECE_CHARS);
  const half = Math.floor(pieces / 2);
  // What streams before the hold, and the last heading in it that a paragraph follows: the
  // reply is complete so far once that heading shows.
  const before = characters.slice(0, half * PIECE_CHARS).join('');
  const headings = [...before.matchAll(/^## (.+)\n\n\S/gm)];
  const last = headings.at(-1)[1];
  const tab = await stack.openPage();
  const { page } = tab;
  // The reasoning comes apart (llama.cpp's reasoning_content), so the answer streams block by
  // block. The first write is the role alone; then one piece a write.
  await stack.script({ content: reply, reasoning: REASONING, piece_chars: PIECE_CHARS,
    piece_hold: GATE, hold_after: 1 + Math.ceil(REASONING.length / PIECE_CHARS) + half });
  await page.locator('#message').fill('A long answer, please');
  await page.locator('#message').press('Enter');
  await stack.waitUntilHeld(GATE);
  await page.waitForFunction((text) => document.querySelector('.entry.assistant .reply-body')
    ?.textContent.includes(text), last);
  console.log(`reply: ${reply.length} characters in ${pieces} pieces, held after ${before.length}`);
  await page.context().addInitScript(watchReply, last);
  const times = [];
  for (let run = 0; run < RELOADS; run += 1) {
    // A student reloads a page that has settled, not one still drawing and typesetting what it
    // took up a moment ago: each reload waits until the page before it is idle.
    await page.evaluate(() => new Promise((resolve) => {
      const idle = (deadline) => {
        if (deadline.timeRemaining() >= 40) resolve();
        else requestIdleCallback(idle);
      };
      requestIdleCallback(idle);
    }));
    await page.reload();
    await page.waitForFunction(() => window.__shown !== null, null, { timeout: 120000 });
    const shown = await page.evaluate(() => window.__shown);
    times.push(shown);
    console.log(`reload ${run + 1}: the reply shown complete so far ${Math.round(shown)} ms after `
      + 'the page\'s load began');
  }
  await stack.release(GATE);
  await page.locator('.entry.assistant[data-stream="done"]').waitFor({ timeout: 120000 });
  const whole = await page.locator('.entry.assistant .reply-body').textContent();
  const lastHeading = [...reply.matchAll(/^## (.+)$/gm)].at(-1)[1];
  const wentOn = (await page.locator('.entry.assistant').count()) === 1
    && whole.includes(lastHeading);
  console.log(`after the last reload the reply went on to its end: ${wentOn ? 'yes' : 'NO'}`);
  const figure = median(times);
  const met = figure < TARGET_MS;
  console.log(`reload mid-stream: the reply shown complete so far at the median `
    + `${Math.round(figure)} ms after the page's load (worst ${Math.round(Math.max(...times))} ms); `
    + `target under ${TARGET_MS} ms: ${met ? 'met' : 'NOT met'}`);
  failed = !met || !wentOn;
  await tab.assertClean();
  await tab.close();
} finally {
  await stack.stop();
}
process.exitCode = failed ? 1 : 0;
