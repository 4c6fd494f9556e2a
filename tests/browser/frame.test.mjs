// The page's frame and its scrolling in a real browser: the top bar and the message box stay on
// screen whatever the replies hold, only the conversation scrolls, a reader who scrolled up is
// left alone, and keyboard and screen-reader users get the focus, the names and the
// announcements they need.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';
import { LONG_REPLIES, fillConversation } from './long_replies.mjs';

let stack;
before(async () => {
  stack = await Stack.start();
  fs.mkdirSync(stack.screenshotDir, { recursive: true });
});
after(async () => { await stack?.stop(); });

const screenshot = (page, name) => page.screenshot({
  path: path.join(stack.screenshotDir, `${name}.png`),
});

// Where the frame is: whether the window can scroll at all (it is asked to), and whether the
// top bar and the message box lie fully inside the window.
function frameState(page) {
  return page.evaluate(() => {
    const inWindow = (selector) => {
      const box = document.querySelector(selector).getBoundingClientRect();
      return box.height > 0 && box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight
        && box.right <= window.innerWidth;
    };
    window.scrollTo(0, 100000);
    return {
      windowScroll: window.scrollY,
      documentTallerThanWindow: document.documentElement.scrollHeight > window.innerHeight,
      documentWiderThanWindow: document.documentElement.scrollWidth > window.innerWidth,
      topBarInView: inWindow('.topbar'),
      // The title and every button share one line: each one's box overlaps all the others'.
      topBarOneLine: (() => {
        const boxes = [...document.querySelectorAll('.topbar .brand, .topbar .actions button')]
          .map((part) => part.getBoundingClientRect());
        return Math.max(...boxes.map((box) => box.top)) < Math.min(...boxes.map((box) => box.bottom));
      })(),
      messageBoxInView: inWindow('#composer'),
    };
  });
}

const STEADY = {
  windowScroll: 0, documentTallerThanWindow: false, documentWiderThanWindow: false,
  topBarInView: true, topBarOneLine: true, messageBoxInView: true,
};

// The conversation's scroll position and whether it shows its end.
function scrollState(page) {
  return page.evaluate(() => {
    const main = document.querySelector('#main');
    return {
      top: main.scrollTop,
      atEnd: main.scrollHeight - main.scrollTop - main.clientHeight <= 16,
      following: main.classList.contains('following'),
    };
  });
}

// Scrolls the conversation as a reader would, and waits until the page has seen it.
async function scrollConversation(page, where) {
  await page.evaluate((to) => {
    const main = document.querySelector('#main');
    main.scrollTop = to === 'end' ? main.scrollHeight : to;
  }, where);
  await page.waitForSelector(where === 'end' ? '#main.following' : '#main:not(.following)',
    { state: 'attached' });
}

// Where an entry's top is, relative to the conversation's visible area.
const entryTop = (locator) => locator.evaluate((element) => element.getBoundingClientRect().top
  - document.querySelector('#main').getBoundingClientRect().top);

describe('the frame', () => {
  for (const [width, height] of [[1100, 900], [360, 740]]) {
    test(`${width} px: long replies of every shape never move the top bar or the message box`,
      async () => {
        const tab = await stack.openPage({ width, height });
        const { page } = tab;
        assert.deepEqual(await frameState(page), STEADY, 'before any reply');
        for (const [shape, markdown] of LONG_REPLIES) {
          await stack.script({ content: markdown });
          await tab.send(`Explain it with ${shape}`);
          assert.deepEqual(await frameState(page), STEADY, `after the reply with ${shape}`);
        }
        assert.ok((await page.locator('#conversation .katex-mathml').count()) > 40);
        assert.ok((await page.locator('#conversation .visually-hidden').count()) >= 6);

        await scrollConversation(page, 0);
        assert.deepEqual(await frameState(page), STEADY, 'scrolled to the top');
        await scrollConversation(page, 'end');
        for (const colorScheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme });
          await screenshot(page, `frame-${colorScheme}-${width}`);
        }
        await tab.assertClean();
        await tab.close();
      });
  }
});

describe('following the conversation', () => {
  test('a reader who scrolled up keeps the view; "New reply ↓" takes them to the reply',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      const button = page.locator('#jump-new');
      await stack.script({ content: LONG_REPLIES[0][1] }, { content: LONG_REPLIES[1][1] });
      await tab.send('First question');
      await tab.send('Second question');
      assert.ok(await button.isHidden());

      await stack.script({ content: LONG_REPLIES[3][1], hold: 'late' });
      await page.locator('#message').fill('Third question');
      await page.locator('#message').press('Enter');
      await stack.waitUntilHeld('late');
      assert.ok((await scrollState(page)).atEnd, 'sending shows the message just sent');

      await scrollConversation(page, 0);
      const secondQuestion = tab.entries('user').nth(1);
      const before = { scroll: await scrollState(page), top: await entryTop(secondQuestion) };
      await stack.release('late');
      await tab.waitForAnswer(3);
      await button.waitFor();
      assert.equal((await scrollState(page)).top, before.scroll.top, 'the view stayed');
      assert.equal(await entryTop(secondQuestion), before.top);
      for (const [width, height] of [[360, 740], [1100, 900]]) {
        await page.setViewportSize({ width, height });
        for (const colorScheme of ['light', 'dark']) {
          await page.emulateMedia({ colorScheme });
          await screenshot(page, `new-reply-button-${colorScheme}-${width}`);
        }
      }
      assert.ok(await button.isVisible(), 'still offered after the window changed size');

      await button.click();
      await button.waitFor({ state: 'hidden' });
      const reply = tab.lastReply();
      const top = await entryTop(reply);
      // The reply is longer than the view, so it is shown from its start.
      assert.ok(top >= 0 && top < 40, `the new reply starts the view (${top} px)`);
      assert.ok((await scrollState(page)).top > before.scroll.top);
      assert.deepEqual(await frameState(page), STEADY);
      await tab.assertClean();
      await tab.close();
    });

  test('at the end the view follows: a new reply, and a reply that grows while it arrives',
    async () => {
      const tab = await stack.openPage({ width: 360, height: 740 });
      const { page } = tab;
      const button = page.locator('#jump-new');
      // The view follows in the frames after the reply is drawn and typeset (their layout
      // changes its height): wait for it to settle there.
      const replyStartsView = async (what) => {
        try {
          await page.waitForFunction(() => {
            const reply = [...document.querySelectorAll('#conversation .entry.assistant')].at(-1);
            const top = reply.getBoundingClientRect().top
              - document.querySelector('#main').getBoundingClientRect().top;
            return top >= 0 && top < 40;
          });
        } catch {
          assert.fail(`${what} starts the view (${await entryTop(tab.lastReply())} px)`);
        }
      };
      await stack.script({ content: LONG_REPLIES[2][1] });
      await tab.send('A long one');
      await replyStartsView('a long reply');
      await scrollConversation(page, 'end');

      await stack.script({ content: 'Short **answer**.' });
      await tab.send('A short one');
      await page.waitForFunction(() => {
        const main = document.querySelector('#main');
        return main.scrollHeight - main.scrollTop - main.clientHeight <= 16;
      }).catch(() => assert.fail('a short reply shows whole, at the end'));
      assert.ok(await button.isHidden());

      // The test plays the page adding to a reply while it arrives; with `scrolledToEnd`, in the
      // same task as the reader scrolls to the end, before the page hears of the scroll.
      const grow = (count, { scrolledToEnd = false } = {}) => page.evaluate(([n, scroll]) => {
        if (scroll) {
          const main = document.querySelector('#main');
          main.scrollTop = main.scrollHeight;
        }
        const body = [...document.querySelectorAll('#conversation .reply-body')].at(-1);
        for (let i = 0; i < n; i += 1) {
          const paragraph = document.createElement('p');
          paragraph.textContent = `More of the reply, part ${i}: the error halves at each step.`;
          body.append(paragraph);
        }
      }, [count, scrolledToEnd]);
      const atEnd = () => page.waitForFunction(() => {
        const main = document.querySelector('#main');
        return main.scrollHeight - main.scrollTop - main.clientHeight <= 16;
      });
      // It follows the growth until the reply's top reaches the top of the view, and stays there.
      await grow(4);
      await atEnd();
      await grow(40);
      await page.waitForFunction(() => {
        const reply = [...document.querySelectorAll('#conversation .entry.assistant')].at(-1);
        const main = document.querySelector('#main');
        const top = reply.getBoundingClientRect().top - main.getBoundingClientRect().top;
        return top >= 0 && top < 40 && main.classList.contains('following');
      });
      assert.equal((await scrollState(page)).atEnd, false);

      // Once the reader has scrolled to the end, it follows the end: also when the reply grows
      // before the page hears of the scroll (the end they reached is the one they saw).
      await grow(6, { scrolledToEnd: true });
      await atEnd();
      for (let round = 0; round < 3; round += 1) {
        await grow(6);
        await atEnd();
      }

      // Scrolled up, the growth stays below the view.
      const top = (await scrollState(page)).top - 300;
      await scrollConversation(page, top);
      await grow(10);
      await page.evaluate(() => new Promise((resolve) => {
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      }));
      assert.equal((await scrollState(page)).top, top);
      assert.ok(await button.isHidden(), 'the button is for a new reply, not a growing one');
      assert.deepEqual(await frameState(page), STEADY);
      await tab.assertClean();
      await tab.close();
    });
});

// Chromium's accessibility tree of the page, as screen readers get it.
async function accessibilityTree(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Accessibility.enable');
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((node) => [node.nodeId, node]));
    const property = (node, name) => node.properties?.find((p) => p.name === name)?.value.value;
    // The text of a node's subtree, in order.
    const text = (node) => (node.role?.value === 'StaticText' ? node.name?.value ?? ''
      : (node.childIds ?? []).map((id) => byId.get(id)).filter(Boolean).map(text).join(''));
    return {
      nodes: nodes.filter((node) => !node.ignored),
      property,
      text,
      withRole: (role) => nodes.filter((node) => !node.ignored && node.role?.value === role),
    };
  } finally {
    await cdp.detach();
  }
}

describe('keyboard and screen readers', () => {
  test('focus goes back to the message box after Send and after Retry', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    const focused = () => page.evaluate(() => document.activeElement?.id ?? '');
    // Starts a turn the model answers only when released, and checks where the focus is while it
    // runs and once it has answered.
    const focusThroughTurn = async (gate, start, answers) => {
      await stack.script({ content: 'An answer.', hold: gate });
      await start();
      await stack.waitUntilHeld(gate);
      assert.equal(await focused(), 'message', `${gate}: while the model answers`);
      await stack.release(gate);
      await tab.waitForAnswer(answers);
      assert.equal(await focused(), 'message', `${gate}: once it has answered`);
    };

    await focusThroughTurn('send', async () => {
      await page.locator('#message').fill('Sent by a click');
      await page.locator('#send').click();
    }, 1);
    await stack.withModelDown(() => tab.send('Nobody there?'));
    await focusThroughTurn('retry', async () => {
      await tab.entries('error').last().getByRole('button', { name: 'Retry message 2' }).focus();
      await page.keyboard.press('Enter');
      // The reply takes the failed turn's place.
    }, 2);
    await tab.assertClean();
    await tab.close();
  });

  test('the tree: a status region from the start, a brief "Reply received", buttons named per reply',
    async () => {
      const tab = await stack.openPage();
      const { page } = tab;
      const status = (tree) => {
        const regions = tree.withRole('status').filter((node) => tree.property(node, 'live'));
        assert.equal(regions.length, 1, 'one status region');
        return regions[0];
      };
      let tree = await accessibilityTree(page);
      assert.equal(tree.property(status(tree), 'live'), 'polite', 'there before any turn');

      await stack.script({ content: LONG_REPLIES[1][1], hold: 'code' });
      await page.locator('#message').fill('Newton in Python');
      await page.locator('#message').press('Enter');
      await stack.waitUntilHeld('code');
      tree = await accessibilityTree(page);
      assert.equal(tree.text(status(tree)).trim().replace(/\s+\d+ s$/, ''),
        'Waiting for the model…');
      await stack.release('code');
      await tab.waitForAnswer(1);
      await stack.script({ content: LONG_REPLIES[0][1] });
      await tab.send('And the gradients?');

      tree = await accessibilityTree(page);
      // The reply is announced in two words; the conversation itself is no live region, so
      // the reply is not read out whole.
      assert.equal(tree.text(status(tree)).trim(), 'Reply received');
      const log = tree.withRole('log');
      assert.equal(log.length, 1);
      assert.ok([undefined, 'off'].includes(tree.property(log[0], 'live')));
      const live = tree.nodes.filter((node) => ['polite', 'assertive'].includes(
        tree.property(node, 'live')));
      assert.deepEqual(live.map((node) => node.role.value), ['status']);

      const names = tree.withRole('button').map((node) => node.name?.value ?? '');
      for (const name of ['Copy reply 1 as Markdown', 'Copy reply 2 as Markdown',
        'Copy code block 1 of reply 1', 'Copy code block 4 of reply 1']) {
        assert.ok(names.includes(name), `a button named "${name}" among ${names.join(', ')}`);
      }
      const replyButtons = names.filter((name) => /reply/.test(name));
      assert.equal(new Set(replyButtons).size, replyButtons.length, 'no two share a name');
      const articles = tree.withRole('article').map((node) => node.name?.value);
      assert.ok(articles.includes('Reply 1') && articles.includes('Reply 2'), articles.join(', '));

      // A copy is announced through the same region, not only by the button's own label.
      await page.getByRole('button', { name: 'Copy code block 1 of reply 1' }).click();
      await page.waitForFunction(() => document.getElementById('status-text').textContent
        === 'Copied');
      tree = await accessibilityTree(page);
      assert.equal(tree.text(status(tree)).trim(), 'Copied');
      await tab.assertClean();
      await tab.close();
    });

  test('every reply of a long conversation stays in the tree and the text, however far away',
    async () => {
      const tab = await stack.openPage({ width: 1100, height: 800 });
      const { page } = tab;
      const count = 20;
      // Each reply made recognisable by a line of its own at its end.
      const replies = Array.from({ length: count }, (_, i) => `${LONG_REPLIES[i % LONG_REPLIES.length][1]}

The end of reply number ${i + 1}.`);
      await fillConversation(stack, tab, replies);
      await tab.reload();
      await page.waitForFunction((n) => document.querySelectorAll('.entry.assistant').length === n
        && !document.querySelector('#conversation[aria-busy]'), count);
      // Seen from the end, from the middle and from the start.
      for (const place of ['end', 'middle', 'start']) {
        await page.evaluate((where) => {
          const main = document.querySelector('#main');
          main.scrollTop = { end: main.scrollHeight, middle: main.scrollHeight / 2, start: 0 }[where];
        }, place);
        await page.evaluate(() => new Promise((resolve) => {
          requestAnimationFrame(() => requestAnimationFrame(resolve));
        }));
        const tree = await accessibilityTree(page);
        const articles = new Map(tree.withRole('article')
          .map((node) => [node.name?.value, node]));
        const buttons = new Set(tree.withRole('button').map((node) => node.name?.value));
        const shown = await page.locator('#conversation').innerText();
        for (let n = 1; n <= count; n += 1) {
          const article = articles.get(`Reply ${n}`);
          assert.ok(article, `${place}: reply ${n} is in the tree`);
          assert.match(tree.text(article), new RegExp(`The end of reply number ${n}\\.`),
            `${place}: the text of reply ${n} is in the tree`);
          assert.ok(buttons.has(`Copy reply ${n} as Markdown`), `${place}: reply ${n}'s button`);
          assert.ok(shown.includes(`The end of reply number ${n}.`),
            `${place}: reply ${n} is in the conversation's text`);
        }
      }
      await tab.assertClean();
      await tab.close();
    });
});
