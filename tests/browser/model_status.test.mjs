// What the page says about the model server in a real browser: the status line naming the
// model, the server and its window; the banner before the first message while the server is
// down, gone once it is back; the warning when the server serves other models; and the meter in
// tokens once replies have told them, amber near the window and red past it less the reply
// reserve.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { Stack, WAIT_MS } from './harness.mjs';

const MODEL = 'nvidia/nemotron-3-nano-4b';
const FAKE = 'http://127.0.0.1:1234';
// The file the fake llama.cpp serves (its model_path).
const MODEL_FILE = 'Qwen3-4B-Q4_K_M.gguf';
// Longer than the page waits between looks while the server is not ready, and shorter than
// between looks while it is up.
const SOON_MS = 20000;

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

// Waits until the program's own report says what `wanted` checks (its look is cached for a few
// seconds), so that the page's first look sees it.
async function waitForReport(wanted, seconds = WAIT_MS / 1000) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const report = await (await fetch('http://127.0.0.1:5500/api/model')).json();
    if (wanted(report)) return report;
    assert.ok(Date.now() < deadline, `the program still reports ${JSON.stringify(report)}`);
    await sleep(200);
  }
}

const shot = (page, name) => page.screenshot({ path: path.join(stack.screenshotDir, name) });

const completion = (content, prompt, completionTokens) => ({
  content, usage: { prompt_tokens: prompt, completion_tokens: completionTokens },
});

describe('the model status', () => {
  test('the status line names the model, the server and its window; the meter counts tokens',
    async () => {
      await setDiscovery({ kind: 'llama.cpp', context_window: 8192, alias: MODEL });
      await waitForReport((r) => r.server === 'llama.cpp' && r.context_window === 8192
        && r.served_models?.[0] === MODEL);
      for (const [colorScheme, width] of [['light', 1100], ['dark', 360]]) {
        const tab = await stack.openPage({ colorScheme, width, height: 800 });
        const { page } = tab;
        const status = page.locator('#model-status');
        await page.waitForFunction(() => document.querySelector('#model-status').textContent
          .includes('llama.cpp'));
        assert.equal(await status.textContent(),
          `${MODEL} on llama.cpp (serving ${MODEL_FILE}), 8,192-token window`);
        assert.equal(await page.locator('#model-banner').isHidden(), true);
        assert.equal(await page.locator('#model-warning').isHidden(), true);
        // Before any reply has told the tokens, the meter estimates them.
        await page.waitForFunction(() => /^about [\d,]+ of 8,192 tokens$/
          .test(document.querySelector('#meter').textContent));
        const meter = page.locator('#meter');
        const steps = [
          [completion('First.', 3000, 120), '3,120 of 8,192 tokens', ''],
          [completion('Second.', 6500, 100), '6,600 of 8,192 tokens', 'nearly-full'],
          [completion('Third.', 7200, 100), '7,300 of 8,192 tokens', 'full'],
        ];
        for (const [step, text, level] of steps) {
          await stack.script(step);
          await tab.send('Tell me more.');
          await page.waitForFunction((want) => document.querySelector('#meter').textContent === want,
            text);
          assert.equal(await meter.getAttribute('data-level'), level);
          if (level === 'nearly-full') await shot(page, `model-status-${colorScheme}-${width}.png`);
        }
        await shot(page, `model-status-full-${colorScheme}-${width}.png`);
        // A reload keeps the reading.
        await tab.reload();
        await page.waitForFunction(
          () => document.querySelector('#meter').textContent === '7,300 of 8,192 tokens');
        await tab.assertClean();
        await tab.close();
      }
    });

  test('a server serving other models gets a warning naming them and the setting', async () => {
    await setDiscovery({ kind: 'LM Studio', models: ['qwen/qwen3-4b', 'google/gemma-3-4b'] });
    await waitForReport((r) => r.model_served === false);
    for (const [colorScheme, width] of [['light', 1100], ['dark', 1100], ['light', 360],
      ['dark', 360]]) {
      const tab = await stack.openPage({ colorScheme, width, height: 700 });
      const { page } = tab;
      const warning = page.locator('#model-warning');
      await warning.waitFor({ state: 'visible' });
      const text = await warning.textContent();
      for (const part of [MODEL, 'qwen/qwen3-4b', 'google/gemma-3-4b', 'STUDY_ASSISTANT_MODEL']) {
        assert.ok(text.includes(part), `${part} is missing from: ${text}`);
      }
      assert.equal(await page.locator('#model-status').textContent(), `${MODEL} on LM Studio`);
      await shot(page, `model-warning-${colorScheme}-${width}.png`);
      await tab.assertClean();
      await tab.close();
    }
  });

  test('llama.cpp serving one model under its file name gets no warning, and names the file',
    async () => {
      await setDiscovery({ kind: 'llama.cpp', context_window: 4096,
        model_path: `/home/student/models/${MODEL_FILE}` });
      await waitForReport((r) => r.context_window === 4096 && typeof r.model_file === 'string');
      const tab = await stack.openPage({ colorScheme: 'light', width: 1100, height: 700 });
      const { page } = tab;
      await page.waitForFunction(() => document.querySelector('#model-status').textContent
        .includes('4,096'));
      assert.equal(await page.locator('#model-status').textContent(),
        `${MODEL} on llama.cpp (serving ${MODEL_FILE}), 4,096-token window`);
      assert.match(await page.locator('#model-status').getAttribute('title'),
        new RegExp(`Model file: /home/student/models/${MODEL_FILE}`));
      assert.equal(await page.locator('#model-warning').isHidden(), true);
      await tab.assertClean();
      await tab.close();
    });

  test('while the server loads its model (503) the page looks again soon, and after a failed turn',
    async () => {
      await setDiscovery({ kind: 'llama.cpp', loading: true });
      await waitForReport((r) => r.unavailable === true);
      const tab = await stack.openPage({ colorScheme: 'light', width: 1100, height: 700 });
      const { page } = tab;
      const status = page.locator('#model-status');
      await page.waitForFunction(() => document.querySelector('#model-status').textContent
        .endsWith('on the model server'));
      await setDiscovery({ kind: 'llama.cpp', context_window: 8192, alias: MODEL });
      // The program's own look is up to date, so the page's next look brings it.
      await waitForReport((r) => r.server === 'llama.cpp' && r.unavailable !== true);
      await page.waitForFunction(() => document.querySelector('#model-status').textContent
        .includes('llama.cpp'), null, { timeout: SOON_MS });
      assert.equal(await status.textContent(),
        `${MODEL} on llama.cpp (serving ${MODEL_FILE}), 8,192-token window`);

      // Up, the page looks only now and then; a failed turn makes it look at once.
      await setDiscovery({ kind: 'LM Studio', models: [MODEL] });
      await waitForReport((r) => r.server === 'LM Studio');
      await stack.script({ status: 500, raw_body: JSON.stringify({ error: { message: 'boom' } }) });
      await tab.send('Hello?');
      await tab.entries('error').last().waitFor();
      await page.waitForFunction(() => document.querySelector('#model-status').textContent
        .includes('LM Studio'), null, { timeout: SOON_MS });
      await tab.assertClean();
      await tab.close();
    });

  test('the banner shows before the first message while the server is down, and goes when it is back',
    async () => {
      await stack.stopFakeModel();
      try {
        await waitForReport((r) => r.reachable === false);
        const tab = await stack.openPage({ colorScheme: 'light', width: 1100, height: 700 });
        const { page } = tab;
        await page.locator('#model-banner').waitFor({ state: 'visible' });
        assert.equal(await page.locator('#conversation .entry').count(), 0);
        // Nothing has failed yet, so there is nothing to retry.
        assert.doesNotMatch(await page.locator('#model-banner').innerText(), /Retry/);
        assert.match(await page.locator('#model-status').textContent(), /not answering/);
        await shot(page, 'model-down-light-1100.png');
        await stack.startFakeModel();
        // The page asks again every few seconds while the server is down.
        await page.locator('#model-banner').waitFor({ state: 'hidden' });
        await tab.assertClean();
        await tab.close();
      } finally {
        if (stack.fakeModel.exitStatus !== undefined) await stack.startFakeModel();
      }
    });
});
