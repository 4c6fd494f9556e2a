// The page while replies stream, in a real browser against the real program and the fake model
// program. The fake sends each reply in pieces and holds it at a gate until the test releases
// it, so every check waits on a state that the page or the program reports, never on time.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { PAGE_URL, Stack } from './harness.mjs';

const saveCall = (id, args) => ({
  id, type: 'function', function: { name: 'save_note_to_disk', arguments: JSON.stringify(args) },
});

// A fake model step that streams `reasoning` (as llama.cpp's reasoning_content) and then
// `before` + `after` as the content, one character a piece, and holds the stream on `gate`
// once the reasoning and `before` have gone out (the first write is the role alone).
function streamed({ reasoning = '', before = '', after = '', gate, ...more }) {
  const step = { content: before + after, reasoning, piece_chars: 1, ...more };
  if (gate) {
    Object.assign(step, { piece_hold: gate, hold_after: 1 + [...reasoning].length + [...before].length });
  }
  return step;
}

let stack;
before(async () => { stack = await Stack.start(); });
after(async () => { await stack?.stop(); });

// The streaming reply's state: "live", "done" (the program's rendering is in place), "stopped".
const replyIn = (tab, state) => tab.page.locator(`#conversation .entry.assistant[data-stream="${state}"]`);

// Waits until the last reply's body shows `text`.
async function waitForText(tab, text) {
  await tab.page.waitForFunction((wanted) => {
    const replies = document.querySelectorAll('#conversation .entry.assistant .reply-body');
    return replies.length > 0 && replies[replies.length - 1].textContent.includes(wanted);
  }, text);
}

async function typeAndSend(tab, text) {
  await tab.page.locator('#message').fill(text);
  await tab.page.locator('#message').press('Enter');
}

// The program's transcript of the tab's conversation.
async function transcript(tab) {
  const url = new URL(`/api/history/${await tab.sessionId()}`, PAGE_URL);
  const reply = await tab.page.request.get(url.href);
  return (await reply.json()).messages;
}

// Waits until the program's transcript ends with an assistant entry; returns its content.
async function waitForStoredReply(tab) {
  for (;;) {
    const last = (await transcript(tab)).at(-1);
    if (last.role === 'assistant') return last.content;
    await tab.page.waitForTimeout(50);
  }
}

// Resolves once the program reports no turn running on the tab's session: after a Stop, it has
// seen the page close its request and has stored what it kept. Only then may a test release the
// rest of a stopped reply, which the program would otherwise still read and store.
async function waitUntilTurnEnded(tab) {
  const url = new URL(`/api/session/${await tab.sessionId()}/turn`, PAGE_URL);
  for (;;) {
    const reply = await tab.page.request.get(url.href);
    if (reply.status() !== 200 || (await reply.json()).running !== true) return;
    await tab.page.waitForTimeout(50);
  }
}

// After Stop or Escape: Send comes back, and the program has ended the turn.
async function waitUntilStopped(tab) {
  await tab.page.locator('#send:enabled').waitFor();
  await waitUntilTurnEnded(tab);
}

describe('the page while a reply streams', () => {
  test('the answer grows as it arrives, the timer shows until the first words, and the '
    + 'program\'s rendering of the whole reply takes its place at the end', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    // The reasoning comes apart from the content (llama.cpp's reasoning_content), so the content
    // is the answer from its first piece and is drawn as it grows.
    await stack.script(streamed({ hold: 'first', reasoning: 'Define it.',
      before: '**Momentum** is mass times velocity.\n\n'
      + '- conserved\n', gate: 'rest', after: '- a vector\n' }));
    await typeAndSend(tab, 'What is momentum?');
    await stack.waitUntilHeld('first');
    // Nothing has come yet: the timer runs and Stop has taken Send's place.
    assert.ok(await page.locator('#status.running').isVisible());
    assert.ok(await page.locator('#stop').isVisible());
    assert.ok(await page.locator('#send').isHidden());

    await stack.release('first');
    await waitForText(tab, 'conserved');
    const live = replyIn(tab, 'live');
    assert.equal(await live.count(), 1);
    assert.equal(await live.locator('.reply-body strong').textContent(), 'Momentum');
    assert.ok(!(await live.locator('.reply-body').textContent()).includes('a vector'));
    assert.ok(await page.locator('#status').isHidden(), 'the text itself shows progress');
    assert.ok(await page.locator('#stop').isVisible());

    await stack.release('rest');
    await tab.waitForAnswer(1);
    const done = replyIn(tab, 'done');
    assert.deepEqual(await done.locator('.reply-body li').allTextContents(),
      ['conserved', 'a vector']);
    assert.equal(await done.locator('.thinking-text').textContent(), 'Define it.');
    assert.equal(await done.locator('.thinking').getAttribute('open'), null);
    assert.equal(await tab.entries('assistant').count(), 1);
    assert.ok(await page.locator('#send').isVisible());
    assert.ok(await page.locator('#stop').isHidden());
    await done.getByRole('button', { name: 'Copy reply 1 as Markdown' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      '**Momentum** is mass times velocity.\n\n- conserved\n- a vector\n');
    await tab.assertClean();
    await tab.close();
  });

  test('reasoning streams into an open "Thinking…" block that folds and says how long once '
    + 'the answer starts; downloads leave it out', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script(streamed({ reasoning: 'The user asks about entropy.', gate: 'thinking',
      after: 'Entropy measures disorder.' }));
    await typeAndSend(tab, 'What is entropy?');
    const thinking = page.locator('.entry.assistant .thinking');
    await page.waitForFunction(() => document.querySelector('.entry.assistant .thinking-text')
      ?.textContent === 'The user asks about entropy.');
    assert.equal(await thinking.getAttribute('open'), '');
    assert.equal(await thinking.locator('summary').textContent(), 'Thinking…');

    await stack.release('thinking');
    await tab.waitForAnswer(1);
    const done = replyIn(tab, 'done');
    assert.equal(await thinking.getAttribute('open'), null, 'folded once the answer started');
    assert.match(await thinking.locator('summary').textContent(), /^Thought for \d+ s$/);
    await thinking.locator('summary').click();
    assert.ok(await thinking.locator('.thinking-text').isVisible());
    assert.equal(await done.locator('.thinking-text').textContent(), 'The user asks about entropy.');
    assert.equal((await done.locator('.reply-body').textContent()).trim(),
      'Entropy measures disorder.');

    // Reasoning in the content, closed by a lone </think>: the same block; the transcript keeps
    // the content as it came, and the download leaves the reasoning out.
    await stack.script(streamed({ before: 'Recall the definition.\n</think>\n\nHeat over '
      + 'temperature.' }));
    await tab.send('And in formulas?');
    const second = tab.lastReply();
    assert.equal((await second.locator('.thinking-text').textContent()).trim(),
      'Recall the definition.');
    assert.equal((await second.locator('.reply-body').textContent()).trim(),
      'Heat over temperature.');
    const download = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download as Markdown' }).click();
    const file = fs.readFileSync(await (await download).path(), 'utf8');
    assert.ok(file.endsWith('## Assistant\n\nHeat over temperature.\n'), file);
    assert.ok(!file.includes('entropy.') && !file.includes('Recall'), file);

    // A model that does not reason: its words stream in the open block, and at the end they
    // are the answer and the block goes.
    await stack.script(streamed({ before: 'Plain words, ', gate: 'plain', after: 'no thinking.' }));
    await typeAndSend(tab, 'Without reasoning?');
    await page.waitForFunction(() => [...document.querySelectorAll('.entry.assistant')].at(-1)
      .querySelector('.thinking[open] .thinking-text')?.textContent === 'Plain words, ');
    await stack.release('plain');
    await tab.waitForAnswer(3);
    assert.equal(await tab.lastReply().locator('.thinking').count(), 0);
    assert.equal((await tab.lastReply().locator('.reply-body').textContent()).trim(),
      'Plain words, no thinking.');
    await tab.assertClean();
    await tab.close();
  });

  test('Stop ends the reply where it is, marked "Stopped" also after a reload, and the next '
    + 'turn works; Escape does the same', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script(streamed({ reasoning: 'A story.', before: 'Part one.\n\nPart two', gate: 'stop-here',
      after: ' never sent.' }));
    await typeAndSend(tab, 'Tell me a long story');
    await waitForText(tab, 'Part two');
    await page.locator('#stop').click();
    const stopped = replyIn(tab, 'stopped');
    await stopped.waitFor();
    assert.equal(await stopped.locator('.stopped-mark').textContent(), 'Stopped');
    assert.match(await stopped.locator('.reply-body').textContent(), /Part one\.\s*Part two\s*$/);
    assert.ok(await page.locator('#send').isVisible());
    // Send comes back once the program has ended the turn.
    await waitUntilStopped(tab);
    assert.equal(await waitForStoredReply(tab), 'Part one.\n\nPart two');

    // The session is free at once: the next turn answers.
    await stack.script({ content: 'Next answer.' });
    await tab.send('Something else');
    assert.equal((await tab.lastReply().locator('.reply-body').textContent()).trim(), 'Next answer.');
    await stack.release('stop-here');

    await stack.script(streamed({ reasoning: 'Long.', before: 'Escape', gate: 'escape', after: ' never sent.' }));
    await typeAndSend(tab, 'Another long one');
    await waitForText(tab, 'Escape');
    await page.locator('#message').press('Escape');
    await replyIn(tab, 'stopped').nth(1).waitFor();
    await waitUntilStopped(tab);
    await stack.release('escape');
    assert.equal(await waitForStoredReply(tab), 'Escape');

    const before = await page.locator('#conversation').innerText();
    await tab.reload();
    assert.equal(await page.locator('#conversation').innerText(), before);
    assert.equal(await page.locator('.entry.assistant .stopped-mark').count(), 2);
    await tab.assertClean();
    await tab.close();
  });

  test('a tool result shows under the reply as soon as the tool has run', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script(
      { content: null, tool_calls: [saveCall('call_1', { content: 'E = m c^2',
        filename: 'energy.md', folder: 'Physics', tags: ['relativity'] })] },
      streamed({ before: 'I saved', gate: 'after-tool', after: ' your note.' }),
    );
    await typeAndSend(tab, 'Save a note on mass-energy');
    const saved = path.join(stack.knowledgeBase, 'Physics', 'energy.md');
    const result = page.locator('.entry.assistant[data-stream="live"] .tool-ok');
    await result.waitFor();
    assert.equal(await result.textContent(), `Saved: ${saved}`);
    assert.ok(fs.existsSync(saved));
    await stack.release('after-tool');
    await tab.waitForAnswer(1);
    const done = replyIn(tab, 'done');
    assert.equal((await done.locator('.reply-body').textContent()).trim(), 'I saved your note.');
    assert.deepEqual(await done.locator('.tool-ok').allTextContents(), [`Saved: ${saved}`]);
    await tab.assertClean();
    await tab.close();
  });

  test('a stream that breaks off, or ends in an error, is a failed turn with Retry', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    // The program's stream ends without `done`: never a finished answer.
    await page.route('**/api/chat/stream', (route) => route.fulfill({
      status: 200, contentType: 'text/event-stream; charset=utf-8',
      body: 'event: content\ndata: {"text":"Half an ans"}\n\nevent: html\ndata: '
        + '{"append":"","tail":"<p>Half an ans</p>"}\n\n',
    }));
    await tab.send('Break, please');
    const error = tab.entries('error').last();
    assert.match(await error.locator('.error-text').textContent(), /broke off before the reply/);
    assert.equal(await tab.entries('assistant').count(), 0);
    await page.unrouteAll();

    await stack.script({ status: 500, raw_body: '{"error": {"message": "model crashed"}}' });
    await tab.send('And now?');
    assert.match(await tab.entries('error').last().locator('.error-text').textContent(),
      /^Agent error: /);
    assert.equal(await tab.entries('assistant').count(), 0);
    await tab.entries('error').last().getByRole('button', { name: 'Retry' }).click();
    // The reply takes the failed turn's place.
    await page.locator('.entry.assistant', { hasText: 'You said: And now?' }).waitFor();
    await tab.waitForAnswer(2);
    assert.equal((await tab.lastReply().locator('.reply-body').textContent()).trim(),
      'You said: And now?');
    await tab.assertClean();
    await tab.close();
  });

  test('a reload while a reply streams, when the program cannot give its stream back, waits for '
    + 'the reply in the transcript', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    await stack.script(streamed({ reasoning: 'Biology.', before: 'Photosynthesis turns ', gate: 'reload',
      after: 'light into sugar.' }));
    await typeAndSend(tab, 'Photosynthesis?');
    await waitForText(tab, 'Photosynthesis turns');
    // As a program answers that has no turn to resume (live_turn.test.mjs takes one up).
    await tab.context.route('**/api/chat/stream/*', (route) => route.fulfill({
      status: 404, contentType: 'application/json',
      body: JSON.stringify({ error: 'No turn to resume' }),
    }));
    await tab.reload();
    await page.locator('#stop-waiting').waitFor();
    assert.ok(await page.locator('#status.running').isVisible());
    await stack.release('reload');
    // The reply the program finished meanwhile, rendered by the program, as a whole.
    const late = page.locator('.entry.assistant .reply-body', { hasText: 'Photosynthesis' });
    await late.waitFor();
    assert.equal((await late.innerHTML()).trim(), '<p>Photosynthesis turns light into sugar.</p>');
    assert.equal(await tab.lastReply().locator('.stopped-mark').count(), 0);
    await page.locator('#status.running').waitFor({ state: 'hidden' });
    await tab.context.unrouteAll();
    await tab.send('Go on');
    assert.equal(await tab.entries('assistant').count(), 2);
    await tab.assertClean();
    await tab.close();
  });

  test('complete blocks are typeset as they arrive and stay in place at the end; only a block '
    + 'the whole rendering draws otherwise is drawn again', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    // The link's definition comes last: the streamed paragraph that uses it shows it as text,
    // the program's rendering of the whole reply as a link.
    await stack.script(streamed({ reasoning: 'Recall.', before: 'Momentum \\(p = m v\\) is '
      + 'conserved.\n\n```\ndef momentum(m, v):\n    return m * v\n```\n\nSee [the notes][1].'
      + '\n\nIn words, \\(p\\) is mass times velocity.\n\nAnd', gate: 'typeset',
    after: ' it adds up.\n\n[1]: https://example.com/notes\n' }));
    await typeAndSend(tab, 'Momentum?');
    const live = replyIn(tab, 'live').locator('.reply-body');
    await live.locator('p', { hasText: 'See [the notes][1].' }).waitFor();
    await page.waitForFunction(() => ['> p .katex', 'code.hljs span'].every((inside) => document
      .querySelector(`.entry.assistant[data-stream="live"] .reply-body ${inside}`)));
    // The unfinished rest stays as the program sent it.
    assert.match(await live.locator('.stream-tail').textContent(), /\\\(p\\\) is mass/);
    assert.equal(await live.locator('.stream-tail .katex').count(), 0);
    await page.evaluate(() => {
      window.keptBlocks = [...document.querySelectorAll('.entry.assistant .reply-body > *')]
        .slice(0, 2);
    });

    await stack.release('typeset');
    await tab.waitForAnswer(1);
    const body = replyIn(tab, 'done').locator('.reply-body');
    assert.equal(await body.locator('a').getAttribute('href'), 'https://example.com/notes');
    assert.equal(await body.locator('.katex').count(), 2);
    assert.equal(await body.locator('.stream-tail').count(), 0);
    const { kept, swap } = await page.evaluate(() => ({
      kept: window.keptBlocks.map((block) => block.isConnected),
      swap: performance.getEntriesByName('study:final-swap').at(-1).detail,
    }));
    assert.deepEqual(kept, [true, true]);
    assert.equal(swap.drawn, 1, 'only the paragraph with the link is drawn again');
    // What stayed is what drawing the whole rendering anew gives.
    const streamedHtml = await body.innerHTML();
    await tab.reload();
    assert.equal(await tab.lastReply().locator('.reply-body').innerHTML(), streamedHtml);
    await tab.assertClean();
    await tab.close();
  });

  test('a stopped reply shows what a reload shows: text that streamed as reasoning with no '
    + 'sign of it was the answer', async () => {
    const tab = await stack.openPage();
    const { page } = tab;
    const STOPS = [
      // [what streams, the text shown before Stop, the reasoning and the answer shown after]
      [{ reasoning: 'Plan it.', before: 'Half an' }, 'Half an', 'Plan it.', 'Half an'],
      [{ before: 'Plain *words*' }, 'Plain *words*', null, 'Plain words'],
      [{ before: '<think>Pondering' }, 'Pondering', 'Pondering',
        'Stopped before the answer began.'],
    ];
    for (const [i, [shape, shown, reasoning, answer]] of STOPS.entries()) {
      await stack.script(streamed({ ...shape, gate: `stop-${i}`, after: ' never sent.' }));
      await typeAndSend(tab, `Question ${i}`);
      await page.waitForFunction(([n, text]) => document.querySelectorAll('.entry.assistant')[n]
        ?.textContent.includes(text), [i, shown]);
      await page.locator('#stop').click();
      await waitUntilStopped(tab);
      await tab.waitForTypesetting();
      await stack.release(`stop-${i}`);
      const reply = tab.lastReply();
      assert.equal(await reply.locator('.stopped-mark').count(), 1);
      if (reasoning === null) assert.equal(await reply.locator('.thinking').count(), 0, answer);
      else assert.equal((await reply.locator('.thinking-text').textContent()).trim(), reasoning);
      assert.equal((await reply.locator('.reply-body, .empty-reply').textContent()).trim(), answer);
    }
    const before = await page.locator('#conversation').innerText();
    await tab.reload();
    assert.equal(await page.locator('#conversation').innerText(), before);
    await tab.assertClean();
    await tab.close();
  });

  test('a reply or reasoning over 512 KB shows as plain text with its size; of the reasoning '
    + 'only the end stays, also after a reload', async () => {
    fs.mkdirSync(stack.screenshotDir, { recursive: true });
    const limit = 512 * 1024;
    // One paragraph of 600,000 characters, after 1,500,000 characters of reasoning.
    const answer = `${'Entropy counts the ways. '.repeat(24000)}The end.`;
    const reasoning = `${'Think about microstates. '.repeat(60000)}Last thought.`;
    for (const [colorScheme, width, height] of [['light', 1100, 900], ['dark', 360, 780]]) {
      const tab = await stack.openPage({ colorScheme, width, height });
      const { page } = tab;
      await stack.script({ content: answer, reasoning, piece_chars: 50000 });
      await typeAndSend(tab, 'Everything about entropy, please');
      await replyIn(tab, 'done').waitFor();
      await tab.waitForTypesetting();
      const check = async () => {
        const reply = tab.lastReply();
        assert.equal(await reply.locator('.long-text-size').textContent(),
          'This reply is 586 KB: shown as plain text.');
        const box = reply.locator('.long-text-box');
        assert.equal((await box.textContent()).length, answer.length);
        assert.ok((await box.textContent()).endsWith('The end.'));
        const boxHeight = (await box.boundingBox()).height;
        assert.ok(boxHeight <= Math.min(32 * 16, 0.7 * height) + 2, `box ${boxHeight} px`);
        assert.equal(await reply.locator('.thinking-cut').textContent(),
          'Only the last 512 KB of 1.4 MB of reasoning are kept.');
        const kept = await reply.locator('.thinking-text').textContent();
        assert.ok(kept.length >= limit && kept.length <= 1.25 * limit, `${kept.length} kept`);
        assert.ok(reasoning.endsWith(kept));
      };
      await check();
      await page.screenshot({
        path: path.join(stack.screenshotDir, `long-reply-${colorScheme}-${width}.png`),
      });
      await tab.lastReply().locator('.thinking-label').click();
      await page.screenshot({
        path: path.join(stack.screenshotDir, `long-reasoning-${colorScheme}-${width}.png`),
      });
      await tab.reload();
      await check();
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
      await tab.assertClean();
      await tab.close();
    }
  });

  test('screenshots of a streaming and a stopped reply', async () => {
    fs.mkdirSync(stack.screenshotDir, { recursive: true });
    for (const [colorScheme, width, height] of [['light', 1100, 900], ['dark', 1100, 900],
      ['light', 360, 780], ['dark', 360, 780]]) {
      const tab = await stack.openPage({ colorScheme, width, height });
      const { page } = tab;
      const shot = (name) => page.screenshot({
        path: path.join(stack.screenshotDir, `streaming-${name}-${colorScheme}-${width}.png`),
      });
      const gate = `${width}-${colorScheme}`;
      await stack.script(
        { ...streamed({ reasoning: 'The user wants Newton\'s second law and a note. I will '
          + 'state it, give the units, then save it.', gate: `think-${gate}` }),
        content: null, tool_calls: [saveCall('call_1', { content: 'F = m a',
          filename: `newton-${gate}.md`, folder: 'Physics', tags: ['forces'] })] },
        streamed({ reasoning: 'Saved. Now the answer.', before: '## Newton\'s second law\n\nThe net **force** equals mass times '
          + 'acceleration: $F = m a$.\n\n| quantity | unit |\n|---|---|\n| force | N |\n'
          + '| mass | kg |\n\nIn words, a larger', gate: `answer-${gate}`,
        after: ' force gives a larger acceleration.' }),
      );
      await typeAndSend(tab, 'Explain Newton\'s second law and save a note');
      await page.waitForFunction(() => document.querySelector('.thinking-text')?.textContent
        .endsWith('then save it.'));
      await shot('thinking');
      await stack.release(`think-${gate}`);
      await waitForText(tab, 'In words, a larger');
      await page.locator('.entry.assistant .tool-ok').waitFor();
      // The complete blocks are typeset while the reply streams.
      await page.waitForFunction(() => document.querySelector('.entry.assistant[data-stream="live"] '
        + '.reply-body > :not(.stream-tail) .math .katex'));
      await shot('live');
      await page.locator('#stop').click();
      await replyIn(tab, 'stopped').waitFor();
      await tab.waitForTypesetting();
      await shot('stopped');
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
      await waitUntilStopped(tab);
      await stack.release(`answer-${gate}`);
      await tab.assertClean();
      await tab.close();
    }
  });
});
