// The student steers the turn in a real browser: Regenerate, Edit of the latest and of an
// earlier message (both conversations kept), Retry without a second copy of the question,
// "Save as note" from a reply and from a selection, the notice of a save the model only claimed,
// the list of models, the chats search and "Ask about this note".

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';

const FAKE = 'http://127.0.0.1:1234';
const NOT_SAVED = 'No note was saved: the model only said so.';

const saveCall = (id, args) => ({
  id, type: 'function', function: { name: 'save_note_to_disk', arguments: JSON.stringify(args) },
});

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

// The user messages of the latest request the model server received.
async function askedLast() {
  return (await stack.lastModelMessages()).filter((m) => m.role === 'user').map((m) => m.content);
}

const replyTexts = (tab) => tab.page.locator('#conversation .entry.assistant .reply-body')
  .allInnerTexts().then((texts) => texts.map((text) => text.trim()));
const userTexts = (tab) => tab.page.locator('#conversation .entry.user .user-text')
  .allTextContents();

// Waits until the page is idle again after a button that runs a turn.
async function settled(tab, answers) {
  await tab.waitForAnswer(answers);
  await tab.page.waitForFunction(() => !document.querySelector('#send').disabled);
}

async function openChats(page) {
  if (await page.locator('#conversations-panel').isHidden()) {
    await page.locator('#conversations-toggle').click();
  }
  return page.locator('#conversations-list .conversation-entry');
}

describe('redo and edit', () => {
  test('Regenerate drops the latest reply and what its turn stored, and asks again', async () => {
    const tab = await stack.openPage();
    await stack.script({ content: 'The first answer.' });
    await tab.send('What is a vector?');
    await stack.script({ content: 'A better answer.' });
    await tab.lastReply().getByRole('button', { name: /^Regenerate/ }).click();
    await tab.page.waitForFunction(() => document.querySelector(
      '#conversation .entry.assistant .reply-body')?.textContent.includes('A better answer.'));
    await settled(tab, 1);
    assert.deepEqual(await replyTexts(tab), ['A better answer.']);
    assert.deepEqual(await userTexts(tab), ['What is a vector?']);
    const sent = await stack.lastModelMessages();
    assert.deepEqual(sent.filter((m) => m.role === 'user').map((m) => m.content),
      ['What is a vector?']);
    assert.ok(!sent.some((m) => m.content === 'The first answer.'));
    const { messages } = await (await fetch(
      `http://127.0.0.1:5500/api/history/${await tab.sessionId()}`)).json();
    assert.deepEqual(messages.slice(1).map((m) => m.content),
      ['What is a vector?', 'A better answer.']);
    // A reload shows what the page kept: the regenerated reply only.
    await tab.reload();
    assert.deepEqual(await replyTexts(tab), ['A better answer.']);
    assert.equal(await (await openChats(tab.page)).count(), 1);
    await tab.assertClean();
    await tab.close();
  });

  test('Edit of the latest message puts it back in the box; sending replaces it', async () => {
    const tab = await stack.openPage();
    await tab.send('Define a matrix');
    await tab.send('Define a determinnant');
    await tab.entries('user').last().getByRole('button', { name: /^Edit/ }).click();
    assert.equal(await tab.page.locator('#message').inputValue(), 'Define a determinnant');
    assert.match(await tab.page.locator('#edit-bar').textContent(), /Editing message 2/);
    await tab.page.locator('#message').fill('Define a determinant');
    await tab.page.locator('#message').press('Enter');
    await tab.page.waitForFunction(() => [...document.querySelectorAll(
      '#conversation .entry.assistant')].at(-1)?.textContent
      .includes('You said: Define a determinant'));
    await settled(tab, 2);
    assert.deepEqual(await userTexts(tab), ['Define a matrix', 'Define a determinant']);
    assert.deepEqual(await askedLast(), ['Define a matrix', 'Define a determinant']);
    assert.ok(await tab.page.locator('#edit-bar').isHidden());
    assert.equal(await (await openChats(tab.page)).count(), 1);
    await tab.assertClean();
    await tab.close();
  });

  test('Edit of an earlier message goes on as "… (edited)" and keeps the old conversation',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      await tab.send('Explain recursion');
      await tab.send('Give an example in Python');
      await tab.entries('user').first().getByRole('button', { name: /^Edit/ }).click();
      await page.locator('#message').fill('Explain recursion simply');
      await page.locator('#message').press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('#conversation .entry.user')
        .length === 1 && document.querySelector('#conversation .entry.assistant')
        ?.textContent.includes('simply'));
      await settled(tab, 1);
      assert.deepEqual(await userTexts(tab), ['Explain recursion simply']);
      assert.deepEqual(await askedLast(), ['Explain recursion simply']);
      const items = await openChats(page);
      await page.waitForFunction(() => document.querySelectorAll(
        '#conversations-list .conversation-entry').length === 2);
      const titles = await items.locator('.conversation-title').allTextContents();
      assert.deepEqual(titles.sort(), ['Explain recursion', 'Explain recursion (edited)']);
      // The old conversation is as it was.
      await items.filter({ has: page.getByText('Explain recursion', { exact: true }) })
        .locator('.conversation-item').click();
      await page.waitForFunction(() => document.querySelectorAll('#conversation .entry.user')
        .length === 2);
      await tab.waitForTypesetting();
      assert.deepEqual(await userTexts(tab), ['Explain recursion', 'Give an example in Python']);
      await tab.assertClean();
      await tab.close();
    });

  test('Regenerate of an earlier reply keeps the old continuation too', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await tab.send('First question');
    await tab.send('Second question');
    await stack.script({ content: 'Another take on the first.' });
    await tab.entries('assistant').first().getByRole('button', { name: /^Regenerate/ }).click();
    await page.waitForFunction(() => document.querySelector('#conversation .entry.assistant')
      ?.textContent.includes('Another take'));
    await settled(tab, 1);
    assert.deepEqual(await userTexts(tab), ['First question']);
    assert.deepEqual(await replyTexts(tab), ['Another take on the first.']);
    const titles = await (await openChats(page)).locator('.conversation-title').allTextContents();
    assert.ok(titles.includes('First question (edited)'), titles.join(' | '));
    assert.ok(titles.includes('First question'), titles.join(' | '));
    await tab.assertClean();
    await tab.close();
  });

  test('Retry of a failed turn sends the question once, in place of the failed one', async () => {
    const tab = await stack.openPage();
    await stack.script({ status: 500, raw_body: '{"error":{"message":"boom"}}' });
    await tab.send('Are you there?');
    const error = tab.entries('error').last();
    await error.getByRole('button', { name: /^Retry/ }).click();
    await tab.page.waitForFunction(() => document.querySelector('#conversation .entry.assistant'));
    await settled(tab, 1);
    assert.deepEqual(await askedLast(), ['Are you there?']);
    assert.deepEqual(await userTexts(tab), ['Are you there?']);
    assert.equal(await tab.entries('error').count(), 0);
    await tab.assertClean();
    await tab.close();
  });
});

describe('save as note, without the model', () => {
  test('a reply is saved from its form: title from its heading, the folder chosen', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script({ content: '## Gradient Descent\n\nStep against the gradient.\n\n'
      + 'Repeat until the loss stops falling.', reasoning: 'Think first.' });
    await tab.send('Explain gradient descent');
    // The first reply, also once another follows it.
    const reply = tab.entries('assistant').first();
    await reply.getByRole('button', { name: /^Save .*note/ }).click();
    const form = reply.locator('form.note-form');
    assert.equal(await form.getByLabel('Title').inputValue(), 'Gradient Descent');
    assert.equal(await form.getByLabel('Folder').inputValue(), 'Gradient Descent');
    await form.getByLabel('Folder').fill('Machine Learning');
    await form.getByLabel('Tags').fill('optimisation, calculus');
    await form.getByRole('button', { name: 'Save' }).click();
    const saved = path.join(stack.knowledgeBase, 'Machine Learning', 'gradient-descent.md');
    const line = reply.locator('.saved-by-hand .tool-ok');
    await line.waitFor();
    assert.equal(await line.textContent(), `Saved: ${saved}`);
    const text = fs.readFileSync(saved, 'utf8');
    assert.ok(text.includes('Repeat until the loss stops falling.'));
    assert.ok(!text.includes('Think first.'));
    assert.match(text, /optimisation/);
    // The next note of this conversation goes to the same folder.
    await tab.send('And momentum?');
    await tab.lastReply().getByRole('button', { name: /^Save .*note/ }).click();
    assert.equal(await tab.lastReply().locator('form.note-form').getByLabel('Folder')
      .inputValue(), 'Machine Learning');
    await tab.lastReply().locator('form.note-form').getByRole('button', { name: 'Cancel' })
      .click();
    await line.getByRole('link').click();
    await page.locator('#note-view .reply-body h1').waitFor();
    assert.equal(await page.locator('#note-path').textContent(),
      'Machine Learning/gradient-descent.md');
    await tab.assertClean();
    await tab.close();
  });

  test('a selection inside a reply is saved alone', async () => {
    const tab = await stack.openPage();
    await stack.script({ content: 'Mitochondria make ATP for the cell.\n\nRibosomes build '
      + 'proteins from amino acids.' });
    await tab.send('Organelles?');
    const reply = tab.lastReply();
    await reply.locator('.reply-body p').nth(1).evaluate((paragraph) => {
      const range = document.createRange();
      range.selectNodeContents(paragraph);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(range);
    });
    await reply.getByRole('button', { name: /^Save .*note/ }).click();
    const form = reply.locator('form.note-form');
    assert.match(await form.textContent(), /selected text/);
    assert.equal(await form.getByLabel('Title').inputValue(),
      'Ribosomes build proteins from amino acids');
    await form.getByLabel('Folder').fill('Biology');
    await form.getByRole('button', { name: 'Save' }).click();
    await reply.locator('.saved-by-hand .tool-ok').waitFor();
    const file = path.join(stack.knowledgeBase, 'Biology',
      'ribosomes-build-proteins-from-amino-acids.md');
    const text = fs.readFileSync(file, 'utf8');
    assert.ok(text.includes('Ribosomes build proteins from amino acids.'));
    assert.ok(!text.includes('Mitochondria'));
    await tab.assertClean();
    await tab.close();
  });

  test('a claimed save without a call says so and offers "Save it now"; a real one does not',
    async () => {
      const tab = await stack.openPage();
      await stack.script({ content: "I've saved it as a note in your knowledge base." });
      await tab.send('Save the idea of entropy as a note');
      const reply = tab.lastReply();
      const notice = reply.locator('.save-claim');
      await notice.waitFor();
      assert.equal(await notice.locator('.save-claim-text').textContent(), NOT_SAVED);
      await notice.getByRole('button', { name: 'Save it now' }).click();
      const form = reply.locator('form.note-form');
      assert.equal(await form.getByLabel('Folder').inputValue(), 'Idea Entropy');
      await form.getByRole('button', { name: 'Save' }).click();
      await reply.locator('.saved-by-hand .tool-ok').waitFor();
      assert.equal(await reply.locator('.save-claim').count(), 0);

      await stack.script(
        { content: null, tool_calls: [saveCall('call_1', { content: 'Energy spreads out.',
          filename: 'entropy.md', folder: 'Physics', tags: ['heat'] })] },
        { content: 'I saved the explanation as a note.' },
      );
      await tab.send('Save entropy as a note, please');
      await tab.lastReply().locator('.tool-ok').waitFor();
      assert.equal(await tab.lastReply().locator('.save-claim').count(), 0);
      // A reload keeps both: the notice stays gone where a note was saved.
      await tab.reload();
      assert.equal(await tab.page.locator('.save-claim').count(), 0);
      assert.equal(await tab.page.locator('.saved-by-hand .tool-ok').count(), 1);
      await tab.assertClean();
      await tab.close();
    });
});

describe('the model list, the chats search and a note asked about', () => {
  test('the model name opens the list; a choice is asked for from then on', async () => {
    const reply = await fetch(`${FAKE}/__fake/discovery`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ kind: 'LM Studio', models: ['nvidia/nemotron-3-nano-4b', 'qwen/qwen3-4b'] }),
    });
    assert.equal(reply.status, 200);
    const tab = await stack.openPage();
    const { page } = tab;
    const status = page.locator('#model-status');
    await page.waitForFunction(() => /LM Studio/.test(document.querySelector('#model-status')
      .textContent));
    await status.click();
    const picker = page.locator('#model-picker');
    await picker.getByRole('button', { name: 'qwen/qwen3-4b' }).click();
    await page.waitForFunction(() => document.querySelector('#model-status').textContent
      .startsWith('qwen/qwen3-4b'));
    assert.equal(await picker.count(), 0);
    await tab.send('Hello');
    assert.equal((await stack.modelRequests()).at(-1).model, 'qwen/qwen3-4b');
    // Back to the first, so the other tests ask for the default model.
    await status.click();
    await picker.getByRole('button', { name: 'nvidia/nemotron-3-nano-4b' }).click();
    await page.waitForFunction(() => document.querySelector('#model-status').textContent
      .startsWith('nvidia/'));
    await tab.assertClean();
    await tab.close();
  });

  test('the chats search finds titles and message text, with a snippet', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script({ content: 'Microstates count the arrangements of a system.' });
    await tab.send('Tell me about Entropy');
    await page.locator('#new-conversation').click();
    await page.waitForFunction(() => !document.querySelector('#conversation .entry'));
    await tab.send('What is a derivative?');
    await openChats(page);
    const search = page.locator('#conversations-search');
    await search.fill('MICROSTATES');
    await page.waitForFunction(() => document.querySelectorAll(
      '#conversations-list .conversation-entry').length === 1);
    const hit = page.locator('#conversations-list .conversation-entry');
    assert.equal(await hit.locator('.conversation-title').textContent(), 'Tell me about Entropy');
    assert.equal(await hit.locator('.conversation-snippet mark').textContent(), 'Microstates');
    await search.fill('derivative');
    await page.waitForFunction(() => document.querySelector(
      '#conversations-list .conversation-title')?.textContent === 'What is a derivative?'
      && document.querySelectorAll('#conversations-list .conversation-entry').length === 1);
    await search.fill('nothing like this');
    await page.waitForFunction(() => /No conversation contains/.test(
      document.querySelector('#conversations-status').textContent));
    await tab.assertClean();
    await tab.close();
  });

  test('"Ask about this note" loads the note as the conversation\'s context', async () => {
    const file = path.join(stack.knowledgeBase, 'Chemistry', 'buffers.md');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, '# Buffers\n\nA buffer resists changes of pH: a weak acid and its '
      + 'conjugate base.\n');
    const tab = await stack.openPage();
    const { page } = tab;
    await tab.send('Hi');
    await page.locator('#notes-toggle').click();
    await page.locator('#notes-list .note-item', { hasText: 'Buffers' }).click();
    await page.getByRole('button', { name: 'Ask about this note' }).click();
    await page.getByRole('group', { name: 'Ask about this note in' })
      .getByRole('button', { name: 'New conversation' }).click();
    await page.waitForFunction(() => document.querySelector('#conversation .entry.notice'));
    assert.equal(await tab.entries('user').count(), 0);
    await tab.send('What does a buffer resist?');
    const sent = await stack.lastModelMessages();
    assert.ok(sent.some((m) => m.role === 'user' && String(m.content).includes(
      'A buffer resists changes of pH')), JSON.stringify(sent));
    await tab.assertClean();
    await tab.close();
  });
});

describe('how it looks', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1100, 360]) {
      test(`${colorScheme} at ${width} px`, async () => {
        const tab = await stack.openPage({ colorScheme, width, height: 800 });
        const { page } = tab;
        await tab.send('Explain eigenvalues of a matrix');
        await stack.script({ content: '## Eigenvalues\n\nAn eigenvalue scales its eigenvector.'
          + "\n\nI've saved this as a note for you." });
        await tab.send('Save that as a note');
        await tab.lastReply().locator('.save-claim').waitFor();
        await tab.lastReply().getByRole('button', { name: /^Save .*note/ }).click();
        await tab.entries('user').first().getByRole('button', { name: /^Edit/ }).click();
        await page.screenshot({ path: path.join(stack.screenshotDir,
          `turn-control-${colorScheme}-${width}.png`) });
        await page.locator('#model-status').click();
        await page.locator('#model-picker button').first().waitFor();
        await page.screenshot({ path: path.join(stack.screenshotDir,
          `model-list-${colorScheme}-${width}.png`) });
        await page.keyboard.press('Escape');
        await openChats(page);
        await page.locator('#conversations-search').fill('eigen');
        await page.locator('#conversations-list .conversation-snippet').first().waitFor();
        await page.screenshot({ path: path.join(stack.screenshotDir,
          `chats-search-${colorScheme}-${width}.png`) });
        await tab.assertClean();
        await tab.close();
      });
    }
  }
});
