// Typing in a long conversation: 50 long turns on the page, then keystrokes into the message box.
// Reports keystroke to frame (from the key event to the end of the frame that shows it: the
// first task after that frame's animation callbacks) at the median, 95th percentile and worst,
// and the longest main-thread task while typing. The targets: under 20 ms at the median, no task
// over 50 ms. Runs the real program and the fake model on the fixed ports, like the browser
// tests: `make bench`, or
//   STUDY_BINARY=build/study-assistant FAKE_MODEL=build/fake_model CHROMIUM=/usr/bin/chromium \
//     node bench/page/long_conversation.mjs [turns]

import { Stack } from '../../tests/browser/harness.mjs';
import { LONG_REPLIES } from '../../tests/browser/long_replies.mjs';

const TURNS = Number(process.argv[2] ?? 50);
const TEXT = 'How does the secant method compare with Newton when the derivative is expensive to '
  + 'compute, and what happens near a double root? ';
const MEDIAN_TARGET_MS = 20;
const TASK_TARGET_MS = 50;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
const ms = (value) => `${value.toFixed(1)} ms`;

// The renderer's own account of its work (Chromium's Performance.getMetrics), in milliseconds.
async function rendererWork(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const value = (name) => (metrics.find((metric) => metric.name === name)?.value ?? 0) * 1000;
  return { style: value('RecalcStyleDuration'), layout: value('LayoutDuration'),
    script: value('ScriptDuration'), tasks: value('TaskDuration'),
    cpu: value('ThreadTime') };
}

// Types TEXT into the message box, empty again afterwards, and returns the keystroke-to-frame
// times (sorted), the longest task meanwhile and the style, layout, script and task time per
// key. The wall-clock figures suffer on a loaded machine; the per-key work much less so.
async function measureTyping(tab) {
  const { page } = tab;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.evaluate(() => {
    window.__keyFrames = [];
    if (window.__timingKeys) return;
    window.__timingKeys = true;
    document.querySelector('#message').addEventListener('keydown', (event) => {
      const pressed = event.timeStamp;
      requestAnimationFrame(() => {
        const after = new MessageChannel();
        after.port1.onmessage = () => window.__keyFrames.push(performance.now() - pressed);
        after.port2.postMessage(null);
      });
    });
  });
  await page.locator('#message').focus();
  await tab.resetLongestTask();
  // Two rounds: the text wraps onto new lines, so the box grows as it is typed.
  const workBefore = await rendererWork(cdp);
  await page.keyboard.type(TEXT.repeat(2), { delay: 40 });
  const workAfter = await rendererWork(cdp);
  await cdp.detach();
  const frames = (await page.evaluate(() => window.__keyFrames)).sort((a, b) => a - b);
  const longest = await tab.longestTask();
  await page.locator('#message').fill('');
  const perKey = Object.fromEntries(Object.keys(workBefore).map(
    (name) => [name, (workAfter[name] - workBefore[name]) / frames.length]));
  return { frames, longest, median: percentile(frames, 0.5), perKey };
}

function report(what, { frames, longest, median, perKey }) {
  console.log(`${what}: keystroke to frame over ${frames.length} keys: median ${ms(median)}, `
    + `p95 ${ms(percentile(frames, 0.95))}, worst ${ms(frames.at(-1))}; longest task `
    + `${longest === 0 ? `none over ${TASK_TARGET_MS} ms` : ms(longest)}`);
  console.log(`  work per key: style ${ms(perKey.style)}, layout ${ms(perKey.layout)}, `
    + `script ${ms(perKey.script)}, all tasks ${ms(perKey.tasks)} (main thread CPU ${ms(perKey.cpu)})`);
}

const stack = await Stack.start();
try {
  const tab = await stack.openPage({ width: 1100, height: 900 });
  const { page } = tab;
  // The same typing on an empty page first: what the machine itself allows.
  report('empty conversation', await measureTyping(tab));
  const started = Date.now();
  for (let turn = 0; turn < TURNS; turn += 1) {
    const [, markdown] = LONG_REPLIES[turn % LONG_REPLIES.length];
    await stack.script({ content: markdown });
    await tab.send(`Question ${turn + 1}: explain it once more`);
  }
  const height = await page.evaluate(() => document.querySelector('#main').scrollHeight);
  console.log(`${TURNS} turns drawn in ${((Date.now() - started) / 1000).toFixed(1)} s; `
    + `the conversation is ${height} px tall`);
  const typed = await measureTyping(tab);
  report(`${TURNS} long turns`, typed);
  const met = typed.median < MEDIAN_TARGET_MS && typed.longest <= TASK_TARGET_MS;
  console.log(`targets (median under ${MEDIAN_TARGET_MS} ms, no task over ${TASK_TARGET_MS} ms): `
    + `${met ? 'met' : 'NOT met'}`);
  await tab.assertClean();
  await tab.close();
} finally {
  await stack.stop();
}
