// Reloads and restarts that lose nothing: a long conversation reopens at its latest message, and
// every conversation is kept in the browser and listed, to be reopened even after the program
// was restarted.

import assert from 'node:assert/strict';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { Stack, WAIT_MS } from './harness.mjs';
import { LONG_REPLIES, fillConversation } from './long_replies.mjs';

const LONG_REPLY = String.raw`## Newton's second law

The net force on a body is its mass times its acceleration: $F = m a$, or for a varying mass

$$F = \frac{dp}{dt} = \frac{d(mv)}{dt}$$

| Quantity | Symbol | Unit |
|---|---|---|
| force | $F$ | N |
| mass | $m$ | kg |

` + '```python\ndef force(mass, acceleration):\n    return mass * acceleration\n```\n'
  + '\n- **Inertia**: a body keeps its state of motion.\n- **Action**: forces come in pairs.\n';
const PLAIN_MARKERS = ['## ', '| Quantity', '```'];

// The reply's body as drawn: rendered HTML, never the Markdown as text.
async function assertRendered(reply) {
  await reply.locator('xpath=self::*[@data-typeset="done"]').waitFor();
  assert.equal(await reply.locator('.reply-body.plain').count(), 0, 'drawn as plain Markdown');
  const text = await reply.locator('.reply-body').innerText();
  for (const marker of PLAIN_MARKERS) assert.ok(!text.includes(marker), `raw "${marker}" shown`);
  assert.equal(await reply.locator('h2').count(), 1);
  assert.equal(await reply.locator('table').count(), 1);
  assert.ok(await reply.locator('.katex').count() >= 3);
  assert.ok(await reply.locator('code.hljs').count() >= 1);
}

// The panel's list, opened; resolves once it holds `count` conversations.
async function openList(page, count) {
  if (await page.locator('#conversations-panel').isHidden()) {
    await page.locator('#conversations-toggle').click();
  }
  await page.waitForFunction((n) => document.querySelectorAll(
    '#conversations-list .conversation-entry').length === n, count);
  return page.locator('#conversations-list .conversation-entry');
}

// Resolves once the list, open, shows the current conversation at the size the meter gives (in
// characters, on hover): the page's last write of it is stored.
async function waitUntilKept(page) {
  await page.waitForFunction(() => {
    const count = (text) => text?.replace(/[^0-9]/g, '');
    const listed = document.querySelector('#conversations-list [aria-current] .conversation-size');
    return listed && count(listed.textContent) === count(document.getElementById('meter').title);
  });
}

async function screenshot(stack, tab, name) {
  await tab.page.screenshot({ path: path.join(stack.screenshotDir, `${name}.png`) });
}

describe('reloads and restarts', { concurrency: false }, () => {
  let stack;
  before(async () => { stack = await Stack.start(); });
  after(async () => { await stack?.stop(); });

  // A reload while a streamed turn runs takes the turn up again, its reply going on
  // (live_turn.test.mjs); what the program kept of a turn it stopped is shown rendered and marked
  // "Stopped" (streaming.test.mjs, study_page.test.mjs).
  test('a long conversation reopens at its latest message, never behind the welcome card',
    async (t) => {
      const tab = await stack.openPage();
      const { page } = tab;
      const turns = 50;
      await fillConversation(stack, tab, Array.from({ length: turns },
        (_, i) => `${LONG_REPLY}\n${'Turn '.repeat(200)}${i + 1}.\n${LONG_REPLY}`));
      // Every frame the page paints is checked for the welcome card.
      await page.addInitScript(() => {
        window.__welcomeShown = false;
        const check = () => {
          if (document.getElementById('welcome')?.hidden === false) window.__welcomeShown = true;
          requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      const started = Date.now();
      await page.reload();
      await page.waitForSelector('body[data-ready="true"]');
      t.diagnostic(`${turns} long turns: ready ${Date.now() - started} ms after the reload`);
      assert.equal(await page.evaluate(() => window.__welcomeShown), false);
      assert.equal(await tab.entries('assistant').count(), turns);
      const last = tab.lastReply();
      const inView = await last.evaluate((article) => {
        const box = article.getBoundingClientRect();
        const main = document.getElementById('main').getBoundingClientRect();
        return box.top < main.bottom && box.bottom > main.top;
      });
      assert.ok(inView, 'the latest reply is not in view');
      assert.ok(await page.evaluate(() => document.getElementById('main').scrollTop > 0));
      await tab.waitForTypesetting();
      await tab.assertClean();
      await tab.close();
    });

  test('a reload shows code and maths typeset as before, even without the typesetting libraries',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      const [, everything] = LONG_REPLIES.find(([shape]) => shape === 'everything');
      await stack.script({ content: everything });
      await tab.send('The whole picture');
      const typeset = () => tab.lastReply().evaluate((article) => ({
        maths: article.querySelectorAll('.katex').length,
        code: article.querySelectorAll('code.hljs span').length,
        note: article.querySelector('.typeset-note')?.textContent ?? null,
      }));
      const before = await typeset();
      assert.ok(before.maths > 0 && before.code > 0, JSON.stringify(before));
      // The worker cannot load its libraries now: what shows comes from what the browser kept.
      const blocked = [];
      await page.route(/\/vendor\/(katex|highlight)\/[^/]+\.js$/, (route) => {
        blocked.push(route.request().url());
        return route.abort();
      });
      await tab.reload();
      assert.deepEqual(await typeset(), before);
      // The worker asks for them as the page starts; its request may come after the reply shows.
      const deadline = Date.now() + WAIT_MS;
      while (blocked.length === 0) {
        assert.ok(Date.now() < deadline, 'the worker never asked for its libraries');
        await sleep(50);
      }
      await page.unrouteAll();
      await tab.assertClean();
      await tab.close();
    });

  test('conversations are listed, reopened after a restart through a new session, and deleted '
    + 'only when confirmed', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script({ content: LONG_REPLY }, { content: 'Photosynthesis turns light into sugar.' });
    await tab.send('Explain Newton’s second law');
    await page.locator('#new-conversation').click();
    await page.locator('#welcome').waitFor();
    await tab.send('What is photosynthesis?');
    const items = await openList(page, 2);
    await waitUntilKept(page);
    assert.equal(await items.first().locator('.conversation-title').textContent(),
      'What is photosynthesis?');
    assert.equal(await items.nth(1).locator('.conversation-title').textContent(),
      'Explain Newton’s second law');
    assert.match(await items.nth(1).locator('.conversation-meta').innerText(), /characters/);
    assert.equal(await items.first().locator('[aria-current="true"]').count(), 1);
    await screenshot(stack, tab, 'keep-list-1100-light');

    await stack.restartProgram();
    await tab.reload();
    await openList(page, 2);
    await items.nth(1).locator('.conversation-item').click();
    await page.locator('.entry.notice', { hasText: 'The program had been restarted' }).waitFor();
    assert.equal(await tab.entries('user').first().locator('.user-text').textContent(),
      'Explain Newton’s second law');
    await assertRendered(tab.lastReply());
    await stack.script({ content: 'F equals m a.' });
    await tab.send('In one line?');
    const asked = (await stack.lastModelMessages()).filter((m) => m.role !== 'system');
    assert.deepEqual(asked.map((m) => m.role), ['user', 'assistant', 'user']);
    assert.equal(asked[0].content, 'Explain Newton’s second law');
    assert.equal(asked[1].content, LONG_REPLY);

    // Deleting asks first; "Keep" keeps it.
    const list = await openList(page, 2);
    const other = list.filter({ hasText: 'What is photosynthesis?' });
    await other.getByRole('button', { name: 'Delete “What is photosynthesis?”' }).click();
    const confirm = other.getByRole('group', { name: 'Delete “What is photosynthesis?”?' });
    await confirm.waitFor();
    await screenshot(stack, tab, 'keep-delete-ask-1100-light');
    await confirm.getByRole('button', { name: 'Keep' }).click();
    assert.equal(await list.count(), 2);
    await other.getByRole('button', { name: 'Delete “What is photosynthesis?”' }).click();
    // The typeset code and maths kept for reloads go with it.
    const typesetKept = () => page.evaluate(() => new Promise((resolve, reject) => {
      const request = indexedDB.open('study-assistant-typeset');
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const counting = request.result.transaction('answers').objectStore('answers').count();
        counting.onsuccess = () => resolve(counting.result);
      };
    }));
    assert.ok(await typesetKept() > 0);
    await other.getByRole('button', { name: 'Delete', exact: true }).click();
    await openList(page, 1);
    assert.equal(await typesetKept(), 0);
    await tab.reload();
    const kept = await openList(page, 1);
    assert.equal(await kept.locator('.conversation-title').textContent(),
      'Explain Newton’s second law');

    // On a narrow screen the list covers the conversation and folds away once one is chosen.
    for (const colorScheme of ['light', 'dark']) {
      for (const [width, height] of [[1100, 900], [360, 740]]) {
        await page.emulateMedia({ colorScheme });
        await page.setViewportSize({ width, height });
        await openList(page, 1);
        await screenshot(stack, tab, `keep-list-${width}-${colorScheme}`);
        await kept.locator('.conversation-item').click();
        await tab.waitForTypesetting();
        assert.equal(await page.locator('#conversations-panel').isHidden(), width < 960);
        await screenshot(stack, tab, `keep-reopened-${width}-${colorScheme}`);
      }
    }
    await tab.assertClean();
    await tab.close();
  });

  test('Retry after a restart goes on in the same conversation and sends the question once',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      await stack.script({ content: 'Heat flows from hot to cold.' },
        { status: 500, raw_body: JSON.stringify({ error: { message: 'model crashed' } }) });
      await tab.send('What is the second law of thermodynamics?');
      await tab.send('And entropy?');
      const failed = tab.entries('error').last();
      await openList(page, 1);
      await waitUntilKept(page);
      const oldSession = await tab.sessionId();

      await stack.restartProgram();
      await stack.script({ content: 'Entropy measures disorder.' });
      await failed.getByRole('button', { name: /^Retry/ }).click();
      await page.locator('.entry.assistant', { hasText: 'Entropy measures disorder.' }).waitFor();
      await tab.waitForAnswer(2);
      await page.locator('.entry.notice', { hasText: 'The program had been restarted' }).waitFor();
      assert.notEqual(await tab.sessionId(), oldSession);
      assert.equal(await tab.lastReply().locator('.reply-body').innerText(),
        'Entropy measures disorder.');
      // The same conversation, the retried question in place of the failed one; the model got
      // the dialogue so far and the question, once.
      const asked = await tab.entries('user').locator('.user-text').allTextContents();
      assert.deepEqual(asked, ['What is the second law of thermodynamics?', 'And entropy?']);
      const sent = (await stack.lastModelMessages()).filter((m) => m.role !== 'system');
      assert.deepEqual(sent.map((m) => m.content), ['What is the second law of thermodynamics?',
        'Heat flows from hot to cold.', 'And entropy?']);
      await openList(page, 1);
      await waitUntilKept(page);

      // Reopened later, it ends with the reply: no turn is taken for one lost meanwhile.
      await stack.restartProgram();
      await tab.reload();
      await openList(page, 1);
      await page.locator('#conversations-list .conversation-item').click();
      await page.locator('.entry.notice', { hasText: 'The program had been restarted' }).last()
        .waitFor();
      await tab.waitForTypesetting();
      assert.equal(await tab.entries('error').filter({ hasText: 'without a reply' }).count(), 0);
      assert.equal(await tab.entries('user').count(), 2);
      await tab.assertClean();
      await tab.close();
    });

  test('a conversation with a large loaded context is kept and reopened', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    const fs = await import('node:fs');
    // Three files of 7 MiB: about 20 MiB of context, each file under the limit per file.
    const line = 'Kinematics describes motion without its causes. '.repeat(20);
    for (const name of ['a.md', 'b.md', 'c.md']) {
      fs.writeFileSync(path.join(stack.contextDir, name),
        `# ${name}\n\n${line.repeat(Math.floor(7 * 1024 * 1024 / line.length))}\n`);
    }
    await page.locator('#load-context').click();
    // Over 100 KB with the window unknown, searching is offered first; this test loads it all.
    await page.getByRole('dialog', { name: 'Load the context files?' })
      .getByRole('button', { name: 'Load everything' }).click();
    await page.locator('.entry.notice').waitFor();
    await tab.send('Summarise the context');
    const meter = await page.locator('#meter').textContent();
    await page.locator('#new-conversation').click();
    await page.locator('#welcome').waitFor();
    const items = await openList(page, 1);
    await items.first().locator('.conversation-item').click();
    await page.locator('#meter', { hasText: meter }).waitFor();
    await stack.script({ content: 'Done.' });
    await tab.send('And now?');
    const asked = await stack.lastModelMessages();
    assert.ok(asked.some((m) => m.role === 'user' && m.content.length > 20 * 1000 * 1000),
      'the context went with the question');
    for (const name of ['a.md', 'b.md', 'c.md']) fs.rmSync(path.join(stack.contextDir, name));
    await tab.assertClean();
    await tab.close();
  });

  test('a tab whose own storage is full takes the whole conversation from IndexedDB on reload',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      // The tab's storage takes the conversation until it holds more than one entry.
      await tab.context.addInitScript(() => {
        const setItem = Storage.prototype.setItem;
        Storage.prototype.setItem = function limited(key, value) {
          if (key === 'study-assistant.conversation' && JSON.parse(value).entries.length > 1) {
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
          }
          return setItem.call(this, key, value);
        };
      });
      await tab.reload();
      await stack.script({ content: 'First.' }, { content: 'Second.' });
      await tab.send('One');
      await tab.send('Two');
      await openList(page, 1);
      await waitUntilKept(page);
      await tab.reload();
      assert.deepEqual(await tab.entries('user').locator('.user-text').allInnerTexts(),
        ['One', 'Two']);
      assert.deepEqual(await tab.entries('assistant').locator('.reply-body').allInnerTexts(),
        ['First.', 'Second.']);
      await tab.assertClean();
      await tab.close();
    });

  // The browser refuses to keep anything: one notice, and the conversation goes on.
  for (const { name, stub } of [
    { name: 'IndexedDB is unavailable', stub: () => {
      Object.defineProperty(window, 'indexedDB', { get() { throw new DOMException('blocked',
        'SecurityError'); } });
    } },
    { name: 'IndexedDB is full', stub: () => {
      const full = () => { throw new DOMException('The quota has been exceeded.', 'QuotaExceededError'); };
      IDBObjectStore.prototype.put = full;
      IDBObjectStore.prototype.add = full;
    } },
  ]) {
    test(`${name}: one notice, and the conversation still works`, async () => {
      const tab = await stack.openPage({ width: 360, height: 740 });
      const { page } = tab;
      await tab.context.addInitScript(stub);
      await tab.reload();
      await stack.script({ content: 'First.' }, { content: 'Second.' });
      await tab.send('One');
      const notice = page.locator('.entry.notice', { hasText: 'The browser cannot keep this conversation' });
      await notice.waitFor();
      await tab.send('Two');
      assert.equal(await notice.count(), 1);
      assert.equal(await tab.entries('assistant').count(), 2);
      await page.locator('#conversations-toggle').click();
      await page.locator('#conversations-status.error').waitFor();
      await screenshot(stack, tab, `keep-${name.endsWith('full') ? 'full' : 'unavailable'}-360-light`);
      await page.locator('#conversations-close').click();
      // A reload still brings it back, from the tab's own storage.
      await tab.reload();
      assert.equal(await tab.entries('assistant').count(), 2);
      await tab.assertClean();
      await tab.close();
    });
  }
});
