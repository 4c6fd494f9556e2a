// The page while a long reply streams, in Chromium against the real program and the fake model
// program on the fixed ports: a 60 KB Markdown reply (headings, lists, code, tables, maths) in
// pieces sent 100 a second, in the two shapes a model's reply takes:
// - "answer": the model's reasoning comes apart (llama.cpp's reasoning_content), so the answer
//   streams as it is written, block by block;
// - "no reasoning sign": the content might still be reasoning until the end (no </think>), so
//   it streams into the open "Thinking…" block and becomes the answer, whole, at the end.
// Reports for each the main-thread tasks over 50 ms from the message to the reply typeset (the
// target: none, from PerformanceObserver 'longtask') and the main thread's share of the final
// swap to the program's rendering of the whole reply (target: under 50 ms).
//
//   node bench/page/stream_bench.mjs [build folder]     (make bench runs it)

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
process.env.STUDY_BINARY ??= path.join(build, 'study-assistant');
process.env.FAKE_MODEL ??= path.join(build, 'fake_model');
process.env.CHROMIUM ??= '/usr/bin/chromium';
process.env.SCREENSHOT_DIR ??= path.join(build, 'screenshots');
const { Stack } = await import('../../tests/browser/harness.mjs');
const { longReply } = await import('./long_reply.mjs');

const REPLY_BYTES = 60 * 1024;
const PIECES_PER_SECOND = 100;
// The fake model cuts the reply into pieces of this many characters.
const PIECE_CHARS = 20;
const TARGET_MS = 50;

const SHAPES = [
  ['answer', { reasoning: 'The user wants a long worked answer.' }],
  ['no reasoning sign', {}],
];

// Streams the reply in one shape in a fresh tab; returns what the page reported.
async function measure(stack, reply, shape) {
  const tab = await stack.openPage();
  const { page } = tab;
  await stack.script({ content: reply, piece_chars: PIECE_CHARS,
    piece_delay_ms: 1000 / PIECES_PER_SECOND, ...shape });
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__tasks.push(entry.duration);
    }).observe({ type: 'longtask' });
  });
  const started = Date.now();
  await page.locator('#message').fill('A long answer, please');
  await page.locator('#message').press('Enter');
  // The page reports the swap with a performance mark, then the turn's end (Send back) and the
  // last of the typesetting.
  const wait = { timeout: 10 * 60 * 1000, polling: 250 };
  await page.waitForFunction(() => performance.getEntriesByName('study:final-swap').length > 0,
    null, wait);
  await page.waitForFunction(() => document.querySelector('#send:enabled')
    && !document.querySelector('[data-typeset="pending"]'), null, wait);
  const seconds = (Date.now() - started) / 1000;
  const result = await page.evaluate(() => ({
    tasks: window.__tasks,
    swap: performance.getEntriesByName('study:final-swap').at(-1).detail,
    blocks: document.querySelector('.entry.assistant .reply-body').childElementCount,
  }));
  await tab.assertClean();
  await tab.close();
  return { ...result, seconds };
}

const stack = await Stack.start();
let failed = false;
try {
  const reply = longReply(REPLY_BYTES);
  const pieces = Math.ceil([...reply].length / PIECE_CHARS);
  console.log(`reply: ${reply.length} characters in ${pieces} pieces, ${PIECES_PER_SECOND} a second`);
  for (const [name, shape] of SHAPES) {
    const { tasks, swap, blocks, seconds } = await measure(stack, reply, shape);
    const longest = Math.max(0, ...tasks);
    console.log(`${name}: streamed and typeset in ${seconds.toFixed(1)} s, ${blocks} blocks`);
    console.log(`  main-thread tasks over 50 ms: ${tasks.length}`
      + (tasks.length ? ` (longest ${longest.toFixed(0)} ms)` : ''));
    console.log(`  final swap to response_html: ${swap.ms.toFixed(1)} ms (${swap.kept} blocks kept, `
      + `${swap.drawn} drawn)`);
    const missed = longest > TARGET_MS || swap.ms >= TARGET_MS;
    console.log(missed ? '  TARGET MISSED' : `  both within ${TARGET_MS} ms`);
    failed ||= missed;
  }
} finally {
  await stack.stop();
}
process.exitCode = failed ? 1 : 0;
