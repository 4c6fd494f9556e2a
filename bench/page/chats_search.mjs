// The Chats panel's search over 500 kept conversations (10 messages each: five questions and
// five replies of about 1,500 characters). Timed from the input event of a query until the
// first animation frame in which its results are drawn. The panel reads the conversations for
// the search once it opens; the first query, typed at once, waits for that read and is reported
// on its own. The target, 100 ms, is for every later query. Runs the real program
// and the fake model on the fixed ports, like the browser tests: `make bench`, or
//   STUDY_BINARY=build/study-assistant FAKE_MODEL=build/fake_model CHROMIUM=/usr/bin/chromium \
//     node bench/page/chats_search.mjs [rounds]

import { Stack } from '../../tests/browser/harness.mjs';

const CONVERSATIONS = 500;
const ROUNDS = Number(process.argv[2] ?? 5);
const TARGET_MS = 100;
const QUERIES = ['eigenvalue', 'MITOCHONDRIA', 'straße', 'topic 417', 'nothing matches this'];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: keeps `count` generated conversations through the page's own store.
async function keepConversations(count) {
  const library = await import('/js/library.js');
  const subjects = ['eigenvalues of a matrix', 'mitochondria and ATP', 'die Straße und der Weg',
    'gradient descent', 'the French revolution', 'entropy and microstates'];
  const filler = 'This paragraph explains the idea step by step, with an example and a short '
    + 'summary at its end, as a reply of a small model would. ';
  for (let i = 0; i < count; i += 1) {
    const subject = subjects[i % subjects.length];
    const entries = [];
    for (let turn = 0; turn < 5; turn += 1) {
      entries.push({ kind: 'user', text: `Question ${turn} on ${subject}, topic ${i}` });
      entries.push({ kind: 'reply', markdown: `## ${subject}\n\n${filler.repeat(10)}`
        + `The ${subject} (topic ${i}, part ${turn}).`, html: '', tools: [] });
    }
    const now = Date.now() - i * 60000;
    await library.saveConversation({ id: `bench-${i}`, sessionId: `none-${i}`,
      title: `Question 0 on ${subject}, topic ${i}`, created: now, updated: now, size: 8000,
      entries, transcriptLength: 11, contentSize: 8000 });
  }
}

// In the page: types `query` and resolves with the milliseconds until the frame that shows its
// results.
function timeQuery(query) {
  const search = document.getElementById('conversations-search');
  const status = document.getElementById('conversations-status');
  const before = status.textContent;
  return new Promise((resolve) => {
    const started = performance.now();
    search.value = query;
    search.dispatchEvent(new Event('input'));
    const check = () => {
      const text = status.textContent;
      if (text !== before && (/ of \d+ conversations$/.test(text) || /^No conversation/.test(text))) {
        resolve({ ms: performance.now() - started, status: text });
      } else {
        requestAnimationFrame(check);
      }
    };
    requestAnimationFrame(check);
  });
}

// In the page: empties the search box and resolves once the whole list of `count` is back.
function clearQuery(count) {
  const search = document.getElementById('conversations-search');
  search.value = '';
  search.dispatchEvent(new Event('input'));
  return new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll('#conversations-list .conversation-entry').length >= count
        && document.getElementById('conversations-status').textContent === '') resolve();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

const stack = await Stack.start();
try {
  const tab = await stack.openPage({ width: 1100, height: 900 });
  const { page } = tab;
  await page.evaluate(keepConversations, CONVERSATIONS);
  await page.locator('#conversations-toggle').click();
  await page.waitForFunction((n) => document.querySelectorAll(
    '#conversations-list .conversation-entry').length >= n, CONVERSATIONS);
  const first = await page.evaluate(timeQuery, QUERIES[0]);
  const later = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const query of QUERIES.slice(1).concat(QUERIES[0])) {
      await page.evaluate(clearQuery, CONVERSATIONS);
      later.push((await page.evaluate(timeQuery, query)).ms);
    }
  }
  const worst = Math.max(...later);
  console.log(`chats search over ${CONVERSATIONS} conversations: first query, typed as the panel opens, `
    + `${first.ms.toFixed(1)} ms `
    + `(${first.status}), later queries median ${median(later).toFixed(1)} ms, worst `
    + `${worst.toFixed(1)} ms (target ${TARGET_MS} ms)`);
  await tab.close();
  if (worst > TARGET_MS) {
    console.log(`FAILED: over the ${TARGET_MS} ms target`);
    process.exitCode = 1;
  }
} finally {
  await stack.stop();
}
