// Replies that once froze the page (tests/browser/freezing_replies.mjs): each sent in turn, then
// the page reloaded; reports the longest main-thread task while each is drawn and typeset, and
// after the reload. The target: no task over 200 ms, where those replies froze the page for
// seconds to minutes. Runs the real program and the fake model on the fixed ports, like the
// browser tests: `make bench`, or
//   STUDY_BINARY=build/study-assistant FAKE_MODEL=build/fake_model CHROMIUM=/usr/bin/chromium \
//     node bench/page/freezing_replies.mjs

import { FREEZING_REPLIES } from '../../tests/browser/freezing_replies.mjs';
import { Stack } from '../../tests/browser/harness.mjs';

const TARGET_MS = 200;

const stack = await Stack.start();
try {
  const tab = await stack.openPage({ width: 1100, height: 900 });
  let worst = 0;
  const report = (what, longest) => {
    worst = Math.max(worst, longest);
    const shown = longest === 0 ? 'none over 50 ms' : `${Math.round(longest)} ms`;
    console.log(`${what}: longest task ${shown}`);
  };
  for (const [name, content] of FREEZING_REPLIES) {
    await stack.script({ content });
    await tab.resetLongestTask();
    await tab.send(`freezing reply: ${name}`);
    report(name, await tab.longestTask());
  }
  await tab.reload();
  report('after a reload', await tab.longestTask());
  console.log(`target (no task over ${TARGET_MS} ms): ${worst <= TARGET_MS ? 'met' : 'NOT met'}`);
  await tab.close();
} finally {
  await stack.stop();
}
