// The notes panel in a real browser: a note saved in a chat turn opens from its "Saved:" link,
// the list searches as one types, and the panel works on a phone-sized screen.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';

const saveCall = (id, args) => ({
  id, type: 'function', function: { name: 'save_note_to_disk', arguments: JSON.stringify(args) },
});

const EXPLANATION = '## The idea\n\nStep against the gradient: $\\theta \\leftarrow \\theta - '
  + '\\eta \\nabla L$.\n\n```python\nw -= lr * grad\n```\n\n| rate | effect |\n|---|---|\n'
  + '| 0.01 | slow |\n| 1.5 | diverges |\n';

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

// Hand-written notes beside the ones the model saves; the oldest is one day old.
function writeNotes() {
  const kb = stack.knowledgeBase;
  const notes = [
    ['Biology/cell-division.md', '---\ncategory: Biology\ntags: ["cells", "mitosis"]\n---\n'
      + '# Cell Division\n\nMitosis makes two identical cells.\n'],
    ['Deutsch/strasse.md', '# Straßen\n\nDie Straße ist lang und breit.\n'],
    ['loose-thoughts.md', 'No heading, no front matter: just a thought about entropy.\n'],
  ];
  notes.forEach(([name, text], index) => {
    const file = path.join(kb, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, text);
    const time = new Date(Date.now() - (index + 1) * 86400000);
    fs.utimesSync(file, time, time);
  });
}

const titles = (page) => page.locator('#notes-list .note-title').allTextContents();

// Waits until the list shows exactly `expected` (titles in order) and the status `status`.
function waitForList(page, expected, status) {
  return page.waitForFunction(([want, text]) => {
    const shown = [...document.querySelectorAll('#notes-list .note-title')]
      .map((el) => el.textContent);
    return JSON.stringify(shown) === JSON.stringify(want)
      && new RegExp(text).test(document.querySelector('#notes-status').textContent);
  }, [expected, status.source]);
}

describe('the notes panel', () => {
  test('a note saved in a turn opens from its link, rendered, with its path and a copy button',
    async () => {
      for (const colorScheme of ['light', 'dark']) {
        const tab = await stack.openPage({ colorScheme, width: 1100, height: 900 });
        const { page } = tab;
        await stack.script(
          { content: null, tool_calls: [saveCall('call_1', { content: EXPLANATION,
            filename: 'gradient-descent.md', folder: 'Machine Learning',
            tags: ['optimisation', 'calculus'] })] },
          { content: 'I saved the explanation as a note.' },
        );
        await tab.send('Save the gradient descent explanation as a note');
        const saved = path.join(stack.knowledgeBase, 'Machine Learning', 'gradient-descent.md');
        const line = tab.lastReply().locator('.tool-ok');
        assert.equal(await line.textContent(), `Saved: ${saved}`);

        await line.getByRole('link', { name: saved }).click();
        const view = page.locator('#note-view');
        await view.locator('.reply-body h1').waitFor();
        await tab.waitForTypesetting();
        assert.ok(await page.locator('#notes-panel').isVisible());
        assert.equal(await page.locator('#notes-toggle').getAttribute('aria-expanded'), 'true');
        assert.equal(await view.locator('#note-path').textContent(),
          'Machine Learning/gradient-descent.md');
        assert.equal(await view.locator('.reply-body h1').textContent(), 'Gradient Descent');
        assert.deepEqual(await view.locator('.table-wrap').first().locator('th').allTextContents(),
          ['category', 'tags']);
        assert.deepEqual(await view.locator('.table-wrap').first().locator('td').allTextContents(),
          ['Machine Learning', 'optimisation, calculus']);
        assert.equal(await view.locator('hr').count(), 0, 'the front matter is not a rule');
        assert.equal(await view.locator('.katex').count(), 1);
        assert.equal(await view.locator('.code-block').count(), 1);
        await view.getByRole('button', { name: 'Copy Markdown' }).click();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
          fs.readFileSync(saved, 'utf8'));
        // Beside the conversation, not over it.
        const panel = await page.locator('#notes-panel').boundingBox();
        const reply = await tab.lastReply().boundingBox();
        assert.ok(reply.x + reply.width <= panel.x, `${JSON.stringify(reply)} ${panel.x}`);
        await page.screenshot({
          path: path.join(stack.screenshotDir, `notes-note-${colorScheme}-1100.png`),
        });

        await page.getByRole('button', { name: '← All notes' }).click();
        assert.deepEqual(await titles(page), ['Gradient Descent']);
        await page.getByRole('button', { name: 'Close the notes' }).click();
        assert.ok(await page.locator('#notes-panel').isHidden());
        await tab.assertClean();
        await tab.close();
        fs.rmSync(stack.knowledgeBase, { recursive: true, force: true });
      }
    });

  test('the list is grouped by folder and filters as one types', async () => {
    writeNotes();
    const tab = await stack.openPage();
    const { page } = tab;
    await page.getByRole('button', { name: 'Notes' }).click();
    await page.locator('#notes-list .note-item').first().waitFor();
    assert.deepEqual(await page.locator('.notes-folder-name').allTextContents(),
      ['Top level', 'Biology', 'Deutsch']);
    assert.deepEqual(await titles(page), ['loose-thoughts', 'Cell Division', 'Straßen']);
    assert.equal(await page.locator('#notes-status').textContent(), '3 notes');
    assert.deepEqual(await page.locator('.note-item', { hasText: 'Cell Division' })
      .locator('.note-tag').allTextContents(), ['cells', 'mitosis']);

    const search = page.getByRole('searchbox', { name: 'Search the notes' });
    await search.pressSequentially('STRASSE');
    await waitForList(page, ['Straßen'], /^1 note found$/);
    assert.match(await page.locator('.note-snippet').textContent(), /Die Straße ist lang/);
    await page.screenshot({ path: path.join(stack.screenshotDir, 'notes-search-light-1100.png') });

    await search.fill('mitosis');
    await waitForList(page, ['Cell Division'], /^1 note found$/);
    await search.fill('quantum chromodynamics');
    await waitForList(page, [], /^No note contains “quantum chromodynamics”\.$/);
    await search.fill('');
    await waitForList(page, ['loose-thoughts', 'Cell Division', 'Straßen'], /^3 notes$/);

    await page.locator('.note-item', { hasText: 'loose-thoughts' }).click();
    await page.locator('#note-view .reply-body p').waitFor();
    assert.equal(await page.locator('#note-view .table-wrap').count(), 0);
    await page.keyboard.press('Escape');
    await page.locator('#notes-list-view').waitFor();
    await page.keyboard.press('Escape');
    assert.ok(await page.locator('#notes-panel').isHidden());
    await tab.assertClean();
    await tab.close();
  });

  test('a note with a huge header shows a few of its tags, and a newer search cancels the '
    + 'one before', async () => {
    fs.rmSync(stack.knowledgeBase, { recursive: true, force: true });
    const tags = Array.from({ length: 5000 }, (_, i) => `"tag${i}"`).join(', ');
    const file = path.join(stack.knowledgeBase, 'Huge', 'many-tags.md');
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `---\ntags: [${tags}]\n---\n# ${'Long title '.repeat(500)}\n\nBody.\n`);
    writeNotes();
    const tab = await stack.openPage();
    const { page } = tab;
    await page.getByRole('button', { name: 'Notes' }).click();
    const item = page.locator('.note-item', { hasText: 'Long title' });
    await item.waitFor();
    assert.deepEqual(await item.locator('.note-tag').allTextContents(),
      ['tag0', 'tag1', 'tag2', 'tag3', '+28']);
    assert.ok((await item.locator('.note-title').textContent()).length <= 201);

    // The first search is held until the second has been sent: the page cancels it.
    let held = null;
    await page.route('**/api/notes?q=*', (route) => {
      if (new URL(route.request().url()).searchParams.get('q') === 'cell' && held === null) {
        held = route;
      } else {
        route.continue();
      }
    });
    const search = page.getByRole('searchbox', { name: 'Search the notes' });
    const cancelled = page.waitForEvent('requestfailed',
      (request) => request.url().endsWith('?q=cell'));
    const sent = page.waitForRequest((request) => request.url().endsWith('?q=cell'));
    await search.fill('cell');
    await sent;
    await search.fill('strasse');
    await waitForList(page, ['Straßen'], /^1 note found$/);
    await cancelled;
    await held.continue().catch(() => {});
    await page.unroute('**/api/notes?q=*');
    await waitForList(page, ['Straßen'], /^1 note found$/);
    await search.fill('');
    await waitForList(page, ['loose-thoughts', 'Cell Division', 'Straßen',
      `${'Long title '.repeat(18)}Lo…`], /^4 notes$/);
    await page.screenshot({ path: path.join(stack.screenshotDir, 'notes-huge-tags-light-1100.png') });
    await tab.assertClean();
    await tab.close();
    fs.rmSync(stack.knowledgeBase, { recursive: true, force: true });
  });

  test('on a 360 px screen the panel covers the conversation and folds away', async () => {
    writeNotes();
    for (const colorScheme of ['light', 'dark']) {
      const tab = await stack.openPage({ colorScheme, width: 360, height: 780 });
      const { page } = tab;
      await page.getByRole('button', { name: 'Notes' }).click();
      await page.locator('#notes-list .note-item').first().waitFor();
      const panel = await page.locator('#notes-panel').boundingBox();
      assert.equal(panel.width, 360);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
      await page.screenshot({
        path: path.join(stack.screenshotDir, `notes-list-${colorScheme}-360.png`),
      });
      await page.locator('.note-item', { hasText: 'Cell Division' }).click();
      await page.locator('#note-view .reply-body h1').waitFor();
      await page.screenshot({
        path: path.join(stack.screenshotDir, `notes-note-${colorScheme}-360.png`),
      });
      await page.getByRole('button', { name: 'Close the notes' }).click();
      assert.ok(await page.locator('#message').isVisible());
      await tab.assertClean();
      await tab.close();
    }
  });
});
