// The page's split of a stored reply into reasoning and answer, held to the program's own on the
// cases of tests/data/reasoning_cases.json (tests/unit/reasoning_cases_test.cpp checks the
// program against the same table). The page shows the reasoning without the blank space around
// it.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { splitReasoning } from '../../static/js/reasoning.js';

const CASES = JSON.parse(fs.readFileSync(new URL('../data/reasoning_cases.json', import.meta.url),
  'utf8'));

test('the page splits each reply as the program does', () => {
  assert.ok(CASES.length > 0);
  for (const { name, content, reasoning, answer } of CASES) {
    assert.deepEqual(splitReasoning(content), { reasoning: reasoning.trim(), answer }, name);
  }
});
