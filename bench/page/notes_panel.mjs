// Opening the Notes panel over notes with huge headers: 8 notes with 200,000 one-letter tags
// each (just under the 1 MiB the notes routes read), as one model reply once wrote. Timed from
// the click on Notes until the first animation frame in which every note is drawn; also
// reported: the longest task on the page's main thread meanwhile, the listing's size and the
// tags drawn. Runs the real program and the fake model on the fixed ports, like the browser
// tests: `make bench`, or
//   STUDY_BINARY=build/study-assistant FAKE_MODEL=build/fake_model CHROMIUM=/usr/bin/chromium \
//     node bench/page/notes_panel.mjs [openings]

import fs from 'node:fs';
import path from 'node:path';
import { Stack } from '../../tests/browser/harness.mjs';

const NOTES = 8;
const TAGS = 200000;
const OPENINGS = Number(process.argv[2] ?? 5);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function writeHugeNotes(kb) {
  const letters = 'abcdefghijklmnopqrstuvwxyz';
  const tags = Array.from({ length: TAGS }, (_, i) => `"${letters[i % letters.length]}"`);
  const header = `---\ncategory: Huge\ntags: [${tags.join(', ')}]\n---\n`;
  for (let i = 0; i < NOTES; i += 1) {
    const file = path.join(kb, 'Huge', `huge-${i}.md`);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `${header}# Huge note ${i}\n\nA short body.\n`);
  }
  return fs.statSync(path.join(kb, 'Huge', 'huge-0.md')).size;
}

// Resolves, in the page, once `count` notes are drawn, with the time of that frame.
function drawnAt(count) {
  return new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll('#notes-list .note-item').length >= count) {
        resolve(performance.now());
      } else {
        requestAnimationFrame(check);
      }
    };
    requestAnimationFrame(check);
  });
}

const stack = await Stack.start();
try {
  const bytes = writeHugeNotes(stack.knowledgeBase);
  const tab = await stack.openPage({ width: 1100, height: 900 });
  const { page } = tab;
  const listing = await page.evaluate(async () => (await (await fetch('/api/notes')).text()).length);
  const runs = [];
  for (let run = 0; run < OPENINGS; run += 1) {
    await tab.resetLongestTask();
    const drawn = page.evaluate(drawnAt, NOTES);
    const started = await page.evaluate(() => {
      const now = performance.now();
      document.getElementById('notes-toggle').click();
      return now;
    });
    const shown = await drawn;
    const longest = await tab.longestTask();
    const tags = await page.locator('#notes-list .note-tag').count();
    runs.push({ ms: shown - started, longest });
    console.log(`opening ${run + 1}: ${Math.round(shown - started)} ms until the ${NOTES} notes `
      + `are drawn, longest main-thread task ${Math.round(longest)} ms, ${tags} tag elements`);
    await page.getByRole('button', { name: 'Close the notes' }).click();
    await page.locator('#notes-list').evaluate((list) => list.replaceChildren());
  }
  console.log(`${NOTES} notes of ${bytes} bytes with ${TAGS} tags each: listing ${listing} `
    + `bytes; the panel drawn at the median ${Math.round(median(runs.map((r) => r.ms)))} ms `
    + `after the click (worst ${Math.round(Math.max(...runs.map((r) => r.ms)))} ms), longest `
    + `task at the median ${Math.round(median(runs.map((r) => r.longest)))} ms`);
  await tab.assertClean();
  await tab.close();
} finally {
  await stack.stop();
}
