// How much fits, in a real browser: the question before a load too large for the model's
// window, and both ways out of a conversation that no longer fits.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';

const WINDOW = 8192;
// llama.cpp's answer to a prompt larger than its window.
const OVERFLOW = {
  status: 400,
  raw_body: JSON.stringify({ error: { code: 400, type: 'exceed_context_size_error',
    message: 'the request exceeds the available context size, try increasing it',
    n_prompt_tokens: 9001, n_ctx: WINDOW } }),
};

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

// The model server's window as the program reports it once it asks the server.
async function reportWindow(page) {
  await page.route('**/api/model', async (route) => {
    const reply = await route.fetch();
    await route.fulfill({ response: reply, json: { ...(await reply.json()), context_window: WINDOW } });
  });
}

function writeContext(files) {
  fs.rmSync(stack.contextDir, { recursive: true, force: true });
  fs.mkdirSync(stack.contextDir, { recursive: true });
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(stack.contextDir, name)), { recursive: true });
    fs.writeFileSync(path.join(stack.contextDir, name), text);
  }
}

describe('what fits in the context window', () => {
  test('a load larger than the window is questioned first, naming the files and the skipped ones',
    async () => {
      writeContext({
        'lectures/optics.md': `# Optics\n${'Light bends where its speed changes. '.repeat(6000)}`,
        'latin1.md': Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]),
      });
      const tab = await stack.openPage();
      const { page } = tab;
      await reportWindow(page);
      const notices = tab.entries('notice');
      await page.getByRole('button', { name: 'Load context' }).click();
      const dialog = page.getByRole('dialog', { name: 'Load the context files?' });
      await dialog.waitFor();
      const question = await dialog.locator('.preview-question').textContent();
      assert.match(question, /^These files are about [\d,]+ tokens; the model's 8,192-token window has room for about [\d,]+ more beside this conversation and a reply\. Every later message would fail\. Load anyway\?$/);
      const [skipped, read] = (await dialog.locator('li').allTextContents()).sort();
      assert.equal(skipped, 'latin1.md skipped: not valid UTF-8');
      // The one file read takes the whole count (headers and all).
      const { estimated_tokens: tokens } = await (await fetch(
        `http://127.0.0.1:5500/api/context/preview?session_id=${await tab.sessionId()}`)).json();
      assert.equal(read, `lectures/optics.md about ${tokens.toLocaleString('en-US')} tokens`);
      for (const colorScheme of ['light', 'dark']) {
        for (const width of [1100, 360]) {
          await page.emulateMedia({ colorScheme });
          await page.setViewportSize({ width, height: 760 });
          await page.screenshot({
            path: path.join(stack.screenshotDir, `context-fit-question-${colorScheme}-${width}.png`),
          });
        }
      }
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await notices.count(), 0);

      // Asked again, the user loads anyway; a second load is questioned as a repeat.
      await page.getByRole('button', { name: 'Load context' }).click();
      await dialog.getByRole('button', { name: 'Load anyway' }).click();
      await notices.first().waitFor();
      assert.match(await notices.first().textContent(), /^Context loaded successfully\./);
      // The tiny file would fit the window, but not what the first load left of it.
      writeContext({ 'small.md': 'tiny' });
      await page.getByRole('button', { name: 'Load context' }).click();
      assert.match(await dialog.locator('.preview-question').textContent(),
        /^These files are about \d+ tokens; the model's 8,192-token window has no room left beside this conversation and a reply\. Every later message would fail\. These files are already loaded in this conversation/);
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      assert.equal(await notices.count(), 1);
      await tab.assertClean();
      await tab.close();
    });

  test('a conversation that no longer fits continues without the loaded files, or starts anew',
    async () => {
      writeContext({ 'optics.md': '# Optics\nn1 sin a = n2 sin b\n' });
      const tab = await stack.openPage();
      const { page } = tab;
      await reportWindow(page);
      await page.getByRole('button', { name: 'Load context' }).click();
      await tab.entries('notice').first().waitFor();
      await stack.script({ content: 'A wave.' });
      await tab.send('What is light?');
      await stack.script(OVERFLOW);
      await tab.send('And lenses?');

      const error = tab.entries('error').last();
      const waysOut = error.locator('.ways-out');
      await waysOut.waitFor();
      assert.equal(await waysOut.locator('.ways-out-text').textContent(),
        "This conversation no longer fits in the model's context window (8,192 tokens).");
      assert.equal(await error.getByRole('button', { name: 'Retry' }).count(), 0);
      // The plain sentence and the ways out come first; the program's own words are folded
      // under "Details", below them.
      const order = await error.evaluate((article) => [...article.children]
        .map((child) => child.className));
      assert.deepEqual(order, ['who', 'ways-out', 'error-details']);
      const details = error.locator('details.error-details');
      assert.equal(await details.evaluate((folded) => folded.open), false);
      assert.equal(await details.locator('summary').textContent(), 'Details');
      assert.match(await details.locator('.error-text').textContent(), /^Agent error: /);
      await details.locator('summary').click();
      for (const colorScheme of ['light', 'dark']) {
        for (const width of [1100, 360]) {
          await page.emulateMedia({ colorScheme });
          await page.setViewportSize({ width, height: 760 });
          await error.scrollIntoViewIfNeeded();
          await page.screenshot({
            path: path.join(stack.screenshotDir, `context-fit-overflow-${colorScheme}-${width}.png`),
          });
        }
      }
      // A reload draws them again.
      await tab.reload();
      await waysOut.waitFor();
      const oldSession = await tab.sessionId();

      // Continue: the dialogue without the files and the failed question, which is back in the
      // message box.
      await error.getByRole('button', { name: 'Continue without the loaded files' }).click();
      await page.waitForFunction(() => document.querySelector('#message').value === 'And lenses?');
      assert.notEqual(await tab.sessionId(), oldSession);
      assert.equal(await tab.entries('user').count(), 1);
      assert.match(await tab.entries('user').first().textContent(), /What is light\?/);
      assert.equal(await tab.entries('error').count(), 0);
      await page.locator('#message').press('Enter');
      await tab.waitForAnswer(2);
      const sent = await stack.lastModelMessages();
      assert.deepEqual(sent.slice(1), [
        { role: 'user', content: 'What is light?' },
        { role: 'assistant', content: 'A wave.' },
        { role: 'user', content: 'And lenses?' },
      ]);

      // Start anew: the old conversation can still be downloaded.
      await stack.script(OVERFLOW);
      await tab.send('And mirrors?');
      const second = tab.entries('error').last();
      const continued = await tab.sessionId();
      await second.getByRole('button', { name: 'Start a new conversation' }).click();
      await page.waitForFunction((old) => JSON.parse(
        sessionStorage.getItem('study-assistant.conversation')).sessionId !== old, continued);
      assert.equal(await tab.entries('user').count(), 0);
      const download = page.waitForEvent('download');
      await page.getByRole('button', { name: 'Download the previous conversation' }).click();
      const file = fs.readFileSync(await (await download).path(), 'utf8');
      assert.match(file, /What is light\?/);
      assert.match(file, /And mirrors\?/);
      await tab.assertClean();
      await tab.close();
    });
});
