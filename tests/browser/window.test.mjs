// The context window in a real browser: the meter in tokens whatever happened last (a reply, a
// load, a Stop, an error) with its advice at amber and red, the check before a send that would
// not fit, and the check before a load against what is left, with a box to tick for each file.
// The fake model plays llama.cpp with an 8,192-token window.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { PAGE_URL, Stack, WAIT_MS } from './harness.mjs';

const FAKE = 'http://127.0.0.1:1234';
const WINDOW = 8192;
// A token estimate of about 3.5 characters.
const ESTIMATED = /^about [\d,]+ of 8,192 tokens$/;

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
  const reply = await fetch(`${FAKE}/__fake/discovery`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ kind: 'llama.cpp', context_window: WINDOW }),
  });
  assert.equal(reply.status, 200, await reply.text());
  // The program keeps its look at the server for a few seconds: wait until it has seen the window.
  for (const deadline = Date.now() + WAIT_MS; ;) {
    const report = await (await fetch(`${PAGE_URL}api/model`)).json();
    if (report.context_window === WINDOW) break;
    assert.ok(Date.now() < deadline, `the program still reports ${JSON.stringify(report)}`);
    await sleep(200);
  }
});
after(async () => { await stack?.stop(); });

function writeContext(files) {
  fs.rmSync(stack.contextDir, { recursive: true, force: true });
  fs.mkdirSync(stack.contextDir, { recursive: true });
  for (const [name, text] of Object.entries(files)) {
    fs.writeFileSync(path.join(stack.contextDir, name), text);
  }
}

// A reply whose usage says the conversation now holds `total` tokens.
const replyAt = (content, total) => ({
  content, usage: { prompt_tokens: total - 20, completion_tokens: 20 },
});

const meterText = (page) => page.locator('#meter').textContent();
// Waits until the meter reads `wanted` (a text, or a RegExp it matches).
const waitForMeter = (page, wanted) => page.waitForFunction(({ text, pattern }) => {
  const shown = document.querySelector('#meter').textContent;
  return pattern ? new RegExp(pattern).test(shown) : shown === text;
}, typeof wanted === 'string' ? { text: wanted } : { pattern: wanted.source });
const tokensIn = (text) => Number(/([\d,]+) of/.exec(text)[1].replaceAll(',', ''));
// Waits until the meter reads an estimate of more than `tokens` tokens of the window.
const waitForMoreThan = (page, tokens) => page.waitForFunction((before) => {
  const match = /^about ([\d,]+) of 8,192 tokens$/.exec(document.querySelector('#meter').textContent);
  return match && Number(match[1].replaceAll(',', '')) > before;
}, tokens);

async function screenshots(page, name, locator) {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1100, 360]) {
      await page.emulateMedia({ colorScheme });
      await page.setViewportSize({ width, height: 760 });
      await locator?.scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(stack.screenshotDir, `${name}-${colorScheme}-${width}.png`) });
    }
  }
  await page.setViewportSize({ width: 1100, height: 900 });
}

// Resolves once the program reports no turn running on the tab's session.
async function waitUntilTurnEnded(tab) {
  const url = `${PAGE_URL}api/session/${await tab.sessionId()}/turn`;
  for (;;) {
    const reply = await tab.page.request.get(url);
    if (reply.status() !== 200 || (await reply.json()).running !== true) return;
    await sleep(50);
  }
}

describe('the context window', () => {
  test('the meter counts tokens before any reply, after a reply, a load, a Stop and an error',
    async () => {
      writeContext({ 'optics.md': `# Optics\n${'Light bends where its speed changes. '.repeat(20)}` });
      const tab = await stack.openPage();
      const { page } = tab;
      // Before any reply: the system prompt, estimated.
      await waitForMeter(page, ESTIMATED);

      await stack.script(replyAt('A wave.', 3120));
      await tab.send('What is light?');
      await waitForMeter(page, '3,120 of 8,192 tokens');

      // A load: the preview's count on top of the reply's.
      const preview = await (await fetch(
        `${PAGE_URL}api/context/preview?session_id=${await tab.sessionId()}`)).json();
      await page.getByRole('button', { name: 'Load context' }).click();
      await tab.entries('notice').first().waitFor();
      await waitForMeter(page, `about ${(3120 + preview.estimated_tokens).toLocaleString('en-US')} of 8,192 tokens`);
      const loaded = tokensIn(await meterText(page));

      // A Stop: what was kept of the reply is estimated on top.
      // (The reasoning comes apart, so the content is the answer from its first piece.)
      await stack.script({ reasoning: 'A story.', content: 'Part one. Part two never sent.',
        piece_chars: 1, piece_hold: 'stop-here', hold_after: 1 + 'A story.Part one.'.length });
      await page.locator('#message').fill('Tell me a long story');
      await page.locator('#message').press('Enter');
      await page.locator('#conversation .entry.assistant .reply-body', { hasText: 'Part one.' })
        .waitFor();
      await page.locator('#stop').click();
      await page.locator('#send:enabled').waitFor();
      await waitUntilTurnEnded(tab);
      await stack.release('stop-here');
      await waitForMoreThan(page, loaded);
      const stopped = tokensIn(await meterText(page));

      // An error: the failed message is counted too, still in tokens.
      await stack.script({ status: 500, raw_body: JSON.stringify({ error: { message: 'boom' } }) });
      await tab.send('And lenses?');
      await tab.entries('error').last().waitFor();
      await waitForMoreThan(page, stopped);
      // A reload keeps the count.
      const shown = await meterText(page);
      await tab.reload();
      await waitForMeter(page, shown);
      assert.doesNotMatch(await page.locator('#composer').innerText(), /characters/);
      await tab.assertClean();
      await tab.close();
    });

  test('near the window the meter advises, and a message that would not fit is questioned first',
    async () => {
      writeContext({ 'optics.md': '# Optics\nn1 sin a = n2 sin b\n' });
      const tab = await stack.openPage();
      const { page } = tab;
      await page.getByRole('button', { name: 'Load context' }).click();
      await tab.entries('notice').first().waitFor();
      await stack.script(replyAt('A wave.', 6800));
      await tab.send('What is light?');
      await waitForMeter(page, '6,800 of 8,192 tokens');
      assert.equal(await page.locator('#meter').getAttribute('data-level'), 'nearly-full');
      const advice = page.locator('#meter-advice');
      assert.equal(await advice.textContent(), 'About 1,392 tokens left: start a new '
        + 'conversation, drop the loaded files, or search the folder instead');
      await screenshots(page, 'window-advice');

      // A short message fits; a long one (about 429 tokens, plus 1,024 for the answer) does not.
      const requests = (await stack.modelRequests()).length;
      const long = `Explain this passage: ${'refraction and dispersion '.repeat(55)}`.trim();
      await page.locator('#message').fill(long);
      await page.locator('#message').press('Enter');
      const dialog = page.getByRole('dialog', { name: 'This message may not fit' });
      await dialog.waitFor();
      assert.match(await dialog.locator('.preview-question').textContent(),
        /^The conversation holds 6,800 of the window's 8,192 tokens, this message about [\d,]+, and the answer needs room for 1,024 \([\d,]+ in all\)\.$/);
      assert.deepEqual(await dialog.locator('button').allTextContents(), [
        'Continue without the loaded files', 'Search the folder instead',
        'Start a new conversation', 'Send anyway', 'Cancel']);
      await screenshots(page, 'window-send-check');
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await page.locator('#message').inputValue(), long);
      assert.equal((await stack.modelRequests()).length, requests, 'nothing was sent');

      // Send anyway sends it.
      await stack.script(replyAt('Dispersion splits colours.', 7300));
      await page.locator('#message').press('Enter');
      await dialog.getByRole('button', { name: 'Send anyway' }).click();
      await tab.waitForAnswer(2);
      assert.equal((await stack.lastModelMessages()).at(-1).content, long);
      await waitForMeter(page, '7,300 of 8,192 tokens');
      assert.equal(await page.locator('#meter').getAttribute('data-level'), 'full');
      assert.match(await advice.textContent(), /^About 892 tokens left: /);

      // Searching the folder instead: a new conversation without the files, searching, with the
      // message back in the box.
      const oldSession = await tab.sessionId();
      await page.locator('#message').fill('And prisms?');
      await page.locator('#message').press('Enter');
      await dialog.getByRole('button', { name: 'Search the folder instead' }).click();
      await page.locator('#search-off').waitFor();
      assert.notEqual(await tab.sessionId(), oldSession);
      await page.waitForFunction(() => document.querySelector('#message').value === 'And prisms?');
      assert.equal(await tab.entries('user').count(), 2);
      assert.ok(await advice.isHidden());
      await stack.script({ content: 'Prisms bend light.' });
      await page.locator('#message').press('Enter');
      await tab.waitForAnswer(3);
      const sent = await stack.lastModelMessages();
      assert.ok(!sent.some((m) => typeof m.content === 'string' && m.content.includes('n1 sin a')),
        'the loaded file was left out');
      await tab.assertClean();
      await tab.close();
    });

  test('a load is compared with what is left, and the ticked files with it as they change',
    async () => {
      writeContext({
        'a-lecture.md': `# Lecture\n${'Eigenvalues scale their eigenvectors. '.repeat(270)}`,
        'b-summary.md': '# Summary\nA short summary.\n',
        'c-exercises.md': '# Exercises\n1. Diagonalise A.\n',
      });
      const tab = await stack.openPage();
      const { page } = tab;
      // 5,270 tokens leave 1,898 beside a reply: the files (about 2,950) fit the window, not
      // what is left of it.
      await stack.script(replyAt('Hello.', 5270));
      await tab.send('Hi');
      await waitForMeter(page, '5,270 of 8,192 tokens');
      let body = null;
      await page.route('**/api/context', async (route) => {
        if (route.request().method() === 'POST') body = route.request().postDataJSON();
        await route.continue();
      });
      await page.getByRole('button', { name: 'Load context' }).click();
      const dialog = page.getByRole('dialog', { name: 'Load the context files?' });
      await dialog.waitFor();
      const question = dialog.locator('.preview-question');
      assert.match(await question.textContent(), /^These files are about [\d,]+ tokens; the model's 8,192-token window has room for 1,898 more beside this conversation and a reply\. Every later message would fail\. Load anyway\?$/);
      const boxes = dialog.getByRole('checkbox');
      assert.equal(await boxes.count(), 3);
      for (const box of await boxes.all()) assert.ok(await box.isChecked());
      const total = dialog.locator('.preview-total');
      assert.match(await total.textContent(), /^3 files, [\d,]+ characters, about [\d,]+ tokens; 1,898 left in the window\./);
      assert.equal(await total.getAttribute('data-over'), 'true');
      await screenshots(page, 'window-load-check');

      // Ticking the lecture off: the total and the question follow.
      await dialog.getByRole('checkbox', { name: /a-lecture\.md/ }).uncheck();
      await page.waitForFunction(() => document.querySelector('.preview-total').textContent
        .startsWith('2 of 3 files'));
      assert.equal(await total.getAttribute('data-over'), 'false');
      assert.ok(await question.isHidden());
      await screenshots(page, 'window-load-ticked');
      await dialog.getByRole('button', { name: 'Load the ticked files' }).click();
      await tab.entries('notice').first().waitFor();
      assert.deepEqual(body.paths, ['b-summary.md', 'c-exercises.md']);

      // All ticked, no paths: the whole folder, as before.
      await page.getByRole('button', { name: 'Load context' }).click();
      await dialog.waitFor();
      await dialog.getByRole('button', { name: 'Load anyway' }).click();
      await tab.entries('notice').nth(1).waitFor();
      assert.equal(body.paths, undefined);
      await tab.assertClean();
      await tab.close();
    });
});
