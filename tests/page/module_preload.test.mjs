// The page names every module main.js imports, directly or not, in a modulepreload link, so the
// browser fetches them all at once instead of one level of imports after another (a reload of
// the page waits for the whole graph). The list in index.html must follow the code.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

// The static folder as the build assembled it: the generated wire_texts.js is only there.
const STATIC = process.env.STUDY_STATIC_OUT;
const IMPORT = /^\s*(?:import|export)\b[^'"]*?from\s*'([^']+)'|^\s*import\s*'([^']+)'/gm;

// The page's modules main.js reaches, as paths under static/, main.js itself left out.
function moduleGraph(entry) {
  const seen = new Set();
  const visit = (file) => {
    const source = fs.readFileSync(path.join(STATIC, file), 'utf8');
    for (const [, from, bare] of source.matchAll(IMPORT)) {
      const next = path.posix.join(path.posix.dirname(file), from ?? bare);
      if (!seen.has(next)) {
        seen.add(next);
        visit(next);
      }
    }
  };
  visit(entry);
  return [...seen].sort();
}

test('index.html preloads exactly the modules the page imports', () => {
  const html = fs.readFileSync(path.join(STATIC, 'index.html'), 'utf8');
  const preloaded = [...html.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)]
    .map(([, href]) => href).sort();
  assert.deepEqual(preloaded, moduleGraph('js/main.js'));
});
