// Which parts of a reply's text the page typesets as maths: only the \(…\) and \[…\] spans the
// program's renderer wrote. Dollars are the renderer's business (tests/data/math_cases.json,
// checked against the renderer by a unit test and against the page by the browser test).

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { findMath } from '../../static/js/math.js';

test('math spans are the renderer\'s \\( \\) and \\[ \\] spans; everything else stays text', () => {
  const cases = [
    // [text as the page reads it, [[tex, display], ...]]
    [String.raw`so \(x^2\) here`, [['x^2', false]]],
    [String.raw`\[\sum_i x_i\]`, [[String.raw`\sum_i x_i`, true]]],
    [String.raw`\(a+b\) then \[c = d\]`, [['a+b', false], ['c = d', true]]],
    [String.raw`\(\text{a} \$ b\)`, [[String.raw`\text{a} \$ b`, false]]],
    [String.raw`\(a<b\)\(c\)`, [['a<b', false], ['c', false]]],
    [String.raw`\[a \) b\]`, [[String.raw`a \) b`, true]]],
    // What the renderer leaves as text: prices, escaped dollars, three dollars.
    ['costs $5 and $10', []],
    ['$x$ and $$y$$', []],
    ['$$$x$$$', []],
    [String.raw`unclosed \(a and \[b`, []],
    [String.raw`a \] b \) c`, []],
    ['\\', []],
    ['', []],
  ];
  for (const [text, expected] of cases) {
    const pieces = findMath(text);
    const found = pieces.filter((p) => p.tex !== undefined).map((p) => [p.tex, p.display]);
    assert.deepEqual(found, expected, text);
    assert.equal(pieces.map((p) => p.text ?? p.source).join(''), text, `${text}: text kept whole`);
  }
});
