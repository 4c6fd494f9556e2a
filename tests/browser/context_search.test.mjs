// The context folder searched for each question, in a real browser: the offer before loading a
// large folder, the sources under a streamed reply, a [n] that opens its passage and one that
// names no passage left as text, the sources kept across a reload, and turning the search off.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

// A folder far over 100 KB (the window is unknown): lectures with one section on eigenvalues.
function writeLargeFolder() {
  fs.rmSync(stack.contextDir, { recursive: true, force: true });
  const dir = path.join(stack.contextDir, 'lectures');
  fs.mkdirSync(dir, { recursive: true });
  for (let week = 1; week <= 12; week += 1) {
    fs.writeFileSync(path.join(dir, `week${week}.md`),
      `# Week ${week}\n\n${'Vectors are added and scaled in a vector space. '.repeat(300)}\n`);
  }
  fs.writeFileSync(path.join(dir, 'eigen.md'), '# Eigenvalues\n\n## Diagonalisation\n\n'
    + 'A matrix with a basis of eigenvectors is diagonalisable: it is similar to the diagonal '
    + 'matrix of its eigenvalues.\n');
}

describe('searching the folder for each question', () => {
  for (const { colorScheme, width } of [
    { colorScheme: 'light', width: 1100 }, { colorScheme: 'dark', width: 1100 },
    { colorScheme: 'light', width: 360 }, { colorScheme: 'dark', width: 360 },
  ]) {
    test(`offers the search, shows the sources and opens a passage (${colorScheme}, ${width} px)`,
      async () => {
        writeLargeFolder();
        const tab = await stack.openPage({ colorScheme, width });
        const { page } = tab;
        await page.getByRole('button', { name: /Load context|Context/ }).first().click();
        const dialog = page.getByRole('dialog', { name: 'Load the context files?' });
        await dialog.waitFor();
        const buttons = await dialog.locator('.preview-buttons button').allTextContents();
        assert.deepEqual(buttons,
          ['Search the folder for each question', 'Load everything', 'Cancel']);
        await page.screenshot({
          path: path.join(stack.screenshotDir, `search-offer-${colorScheme}-${width}.png`) });
        await dialog.getByRole('button', { name: 'Search the folder for each question' }).click();
        await page.locator('#conversation .entry.notice', { hasText: 'attached for search' })
          .waitFor();
        await page.locator('#search-off').waitFor();
        // The meter counts what a searching turn may add (35 % of the 8,192 tokens assumed).
        await page.locator('#meter', { hasText: "up to 2,867 more for the folder's passages" })
          .waitFor();

        await stack.script({ content: 'It is diagonalisable [1]; see also [9].' });
        await tab.send('When is a matrix diagonalisable by its eigenvalues?');
        const reply = tab.lastReply();
        const sources = reply.locator('.reply-sources li');
        assert.equal(await sources.count(), 1);
        assert.equal(await sources.first().textContent(),
          '[1] lectures/eigen.md \u203A Eigenvalues \u203A Diagonalisation (lines 1-5)');
        const messages = await stack.lastModelMessages();
        assert.match(messages.at(-1).content, /^Passages from the student's files \(cite them as \[n\]\):\n\n\[1\] lectures\/eigen\.md/);
        // [1] names a passage of the turn; [9] names none and stays text.
        const links = reply.locator('.reply-body a.source-link');
        assert.deepEqual(await links.allTextContents(), ['[1]']);
        assert.match(await reply.locator('.reply-body').textContent(), /see also \[9\]\./);

        await links.first().click();
        const panel = page.locator('#source-panel');
        await panel.locator('.source-view h2', { hasText: 'Diagonalisation' }).waitFor();
        assert.match(await panel.locator('.source-path').textContent(), /lectures\/eigen\.md/);
        assert.equal(await panel.getByRole('button', { name: 'Copy' }).count(), 1);
        await page.screenshot({
          path: path.join(stack.screenshotDir, `search-source-${colorScheme}-${width}.png`) });
        await panel.getByRole('button', { name: 'Close the source' }).click();

        await tab.reload();
        await page.getByRole('button', { name: 'Searching the folder: turn off' }).waitFor();
        const again = tab.lastReply();
        assert.equal(await again.locator('.reply-sources li').first().textContent(),
          '[1] lectures/eigen.md \u203A Eigenvalues \u203A Diagonalisation (lines 1-5)');
        assert.deepEqual(await again.locator('.reply-body a.source-link').allTextContents(), ['[1]']);
        await tab.assertClean();
        await tab.close();
      });
  }

  test('a searching conversation reopened from the list searches again', async () => {
    writeLargeFolder();
    const tab = await stack.openPage();
    const { page } = tab;
    await page.getByRole('button', { name: 'Load context' }).click();
    await page.getByRole('dialog', { name: 'Load the context files?' })
      .getByRole('button', { name: 'Search the folder for each question' }).click();
    await page.getByRole('button', { name: 'Searching the folder: turn off' }).waitFor();
    await stack.script({ content: 'They are similar to a diagonal matrix.' });
    await tab.send('what is a diagonalisable matrix?');
    await page.getByRole('button', { name: 'New conversation' }).click();
    await page.locator('#search-off').waitFor({ state: 'detached' });
    await page.locator('#conversations-toggle').click();
    await page.locator('#conversations-list .conversation-item',
      { hasText: 'what is a diagonalisable matrix?' }).click();
    await page.getByRole('button', { name: 'Searching the folder: turn off' }).waitFor();
    await stack.script({ content: 'A basis of eigenvectors.' });
    await tab.send('and when is it diagonalisable?');
    assert.match((await stack.lastModelMessages()).at(-1).content, /^Passages from the student's files/);
    await tab.close();
  });

  test('the switch turns the search off for the conversation', async () => {
    writeLargeFolder();
    const tab = await stack.openPage();
    const { page } = tab;
    await page.getByRole('button', { name: 'Load context' }).click();
    await page.getByRole('dialog', { name: 'Load the context files?' })
      .getByRole('button', { name: 'Search the folder for each question' }).click();
    await page.getByRole('button', { name: 'Searching the folder: turn off' }).click();
    await page.locator('#conversation .entry.notice', { hasText: 'search turned off' }).waitFor();
    assert.equal(await page.locator('#search-off').count(), 0);
    assert.doesNotMatch(await page.locator('#meter').textContent(), /passages/);
    await stack.script({ content: 'Plain.' });
    await tab.send('eigenvalues');
    assert.equal((await stack.lastModelMessages()).at(-1).content, 'eigenvalues');
    assert.equal(await tab.lastReply().locator('.reply-sources').count(), 0);
    await tab.close();
  });
});
