// Reloading a long conversation: 50 long turns (maths, code, tables) on the page, then
// page.reload(), timed until the page is ready. "Ready" is the first animation frame (so the
// main thread is free to take input) in which the latest reply is drawn, in view inside the
// conversation, its code and maths are typeset, and Send is enabled. The target: ready within a
// second. Also reported, on the reloaded page's own clock (ms after its navigation began): the
// document's response, the page's modules run (DOMContentLoaded), the first entry drawn, the
// latest reply in view and typeset, when every entry is drawn and the page marks itself started
// (body[data-ready]), and when the last script (the typesetting worker's libraries) arrived.
// Runs the real program and the fake model on the fixed ports, like the browser tests:
// `make bench`, or
//   STUDY_BINARY=build/study-assistant FAKE_MODEL=build/fake_model CHROMIUM=/usr/bin/chromium \
//     node bench/page/reload.mjs [turns] [reloads]

import { Stack } from '../../tests/browser/harness.mjs';
import { LONG_REPLIES, fillConversation } from '../../tests/browser/long_replies.mjs';

const TURNS = Number(process.argv[2] ?? 50);
const RELOADS = Number(process.argv[3] ?? 5);
const TARGET_MS = 1000;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Watches every frame of the reloaded page for the moments reported, until it is ready and has
// marked itself started.
function watchReload() {
  const marks = {};
  window.__reload = marks;
  const latest = () => document.querySelector('#conversation > .entry:last-child');
  const latestInView = () => {
    const box = latest()?.getBoundingClientRect();
    const view = document.getElementById('main')?.getBoundingClientRect();
    return box !== undefined && box.top < view.bottom && box.bottom > view.top;
  };
  const check = () => {
    const now = performance.now();
    if (latest()) marks.firstEntry ??= now;
    if (latestInView()) marks.latestInView ??= now;
    if (latest()?.dataset.typeset === 'done') marks.latestTypeset ??= now;
    if (document.body?.dataset.ready === 'true') marks.started ??= now;
    if (latestInView() && latest().dataset.typeset === 'done'
      && document.getElementById('send').disabled === false) {
      marks.ready ??= now;
      marks.readyAt ??= Date.now();
    }
    if (marks.started === undefined || marks.ready === undefined) requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

const stack = await Stack.start();
try {
  const tab = await stack.openPage({ width: 1100, height: 900 });
  const { page } = tab;
  await fillConversation(stack, tab, Array.from({ length: TURNS },
    (_, turn) => LONG_REPLIES[turn % LONG_REPLIES.length][1]));
  await page.context().addInitScript(watchReload);
  // The first reload typesets every reply once, as drawing them turn by turn would have.
  await tab.reload();
  const runs = [];
  for (let run = 0; run < RELOADS; run += 1) {
    const started = Date.now();
    await page.reload();
    await page.waitForFunction(() => window.__reload?.ready !== undefined
      && window.__reload.started !== undefined, null, { timeout: 120000 });
    const marks = await page.evaluate(() => {
      const [navigation] = performance.getEntriesByType('navigation');
      return { ...window.__reload, response: navigation.responseEnd,
        dom: navigation.domContentLoadedEventStart,
        script: Math.max(...performance.getEntriesByType('resource')
          .filter((entry) => entry.name.endsWith('.js')).map((entry) => entry.responseEnd)),
        height: document.getElementById('main').scrollHeight };
    });
    runs.push({ ready: marks.readyAt - started, ...marks });
    const f = (value) => `${Math.round(value)} ms`;
    console.log(`reload ${run + 1}: ready ${f(marks.readyAt - started)} after reload(); on the `
      + `page's clock: response ${f(marks.response)}, modules run ${f(marks.dom)}, first entry `
      + `${f(marks.firstEntry)}, latest in view ${f(marks.latestInView)}, latest typeset `
      + `${f(marks.latestTypeset)}, ready ${f(marks.ready)}, all drawn and started `
      + `${f(marks.started)}, last script ${f(marks.script)} (${marks.height} px tall)`);
    await tab.waitForTypesetting();
  }
  const ready = median(runs.map((run) => run.ready));
  console.log(`${TURNS} long turns: ready at the median ${Math.round(ready)} ms after reload() `
    + `(worst ${Math.round(Math.max(...runs.map((run) => run.ready)))} ms); target under `
    + `${TARGET_MS} ms: ${ready < TARGET_MS ? 'met' : 'NOT met'}`);
  await tab.assertClean();
  await tab.close();
} finally {
  await stack.stop();
}
