// The page while a long reply streams, in Chromium against the real program and the fake model
// program on the fixed ports: a 60 KB Markdown reply (headings, lists, code, tables, maths) in
// pieces sent 100 a second. Reports the longest main-thread task while it streams (the target:
// none over 50 ms, from PerformanceObserver 'longtask') and the main thread's share of the final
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

const REPLY_BYTES = 60 * 1024;
const PIECES_PER_SECOND = 100;
// The fake model cuts the reply into pieces of this many characters.
const PIECE_CHARS = 20;
const TARGET_MS = 50;

// One section of a study answer; repeated (numbered) up to the reply's size.
function section(n) {
  return `## ${n}. Gradient descent, step ${n}

We minimise $L(\\theta)$ by stepping against its gradient, with a **learning rate** $\\eta$ that
is neither too small nor too large; step ${n} repeats the update with fresh numbers.

- compute the gradient $\\nabla L$ on a batch
- move the weights by $-\\eta \\nabla L$
- check the loss and stop once it no longer falls

\`\`\`python
def step_${n}(w, grad, lr=0.1):
    """One update of the weights."""
    return [wi - lr * gi for wi, gi in zip(w, grad)]
\`\`\`

| rate | steps | remark |
|---|---:|---|
| 0.01 | ${1000 + n} | slow |
| 0.1 | ${100 + n} | good |

$$\\theta_{t+1} = \\theta_t - \\eta \\, \\nabla_\\theta L(\\theta_t) + ${n}$$

`;
}

function longReply() {
  let text = '';
  for (let n = 1; text.length < REPLY_BYTES; n += 1) text += section(n);
  return text;
}

const stack = await Stack.start();
let failed = false;
try {
  const tab = await stack.openPage();
  const { page } = tab;
  const reply = longReply();
  const pieces = Math.ceil([...reply].length / PIECE_CHARS);
  await stack.script({ content: reply, piece_chars: PIECE_CHARS,
    piece_delay_ms: 1000 / PIECES_PER_SECOND });
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__tasks.push(entry.duration);
    }).observe({ type: 'longtask' });
  });
  const started = Date.now();
  await page.locator('#message').fill('A long answer, please');
  await page.locator('#message').press('Enter');
  await page.locator('.entry.assistant[data-stream="done"]').waitFor({ timeout: 10 * 60 * 1000 });
  const seconds = (Date.now() - started) / 1000;
  const { tasks, swap } = await page.evaluate(() => ({
    tasks: window.__tasks,
    swap: performance.getEntriesByName('study:final-swap').at(-1)?.detail ?? null,
  }));
  const longest = Math.max(0, ...tasks);
  console.log(`reply: ${reply.length} characters in ${pieces} pieces, `
    + `${PIECES_PER_SECOND} a second; streamed and shown in ${seconds.toFixed(1)} s`);
  console.log(`main-thread tasks over 50 ms while streaming: ${tasks.length}`
    + (tasks.length ? ` (longest ${longest.toFixed(0)} ms)` : ''));
  console.log(`final swap to response_html: ${swap === null ? 'not measured'
    : `${swap.ms.toFixed(1)} ms (building ${swap.built.toFixed(1)} ms, putting in `
      + `${swap.swapped.toFixed(1)} ms)`}`);
  failed = longest > TARGET_MS || swap === null || swap.ms >= TARGET_MS;
  console.log(failed ? 'TARGET MISSED' : `both within ${TARGET_MS} ms`);
  await tab.close();
} finally {
  await stack.stop();
}
process.exitCode = failed ? 1 : 0;
