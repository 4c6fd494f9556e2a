// Which parts of a reply's text the page typesets as maths. It must pair dollars the way the
// server's Markdown step does, or prices turn into maths and maths into text.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { findMath } from '../../static/js/math.js';

test('math spans are found by their delimiters; lone dollars stay text', () => {
  const cases = [
    // [text, [[tex, display], ...]]
    ['between $a$ and $b^2$.', [['a', false], ['b^2', false]]],
    [String.raw`$$\int_0^1 x\,dx$$`, [[String.raw`\int_0^1 x\,dx`, true]]],
    [String.raw`\(a+b\) then \[c = d\]`, [['a+b', false], ['c = d', true]]],
    [String.raw`price $\$5$ in maths`, [[String.raw`\$5`, false]]],
    ['from $5 to $x$', [['x', false]]],
    ['costs $5 and $10', []],
    ['a laptop $0 extra.', []],
    ['$ x$ and $x $', []],
    ['$x$5 is not maths', []],
    ['$$ $$ and \\( \\)', []],
    [String.raw`unclosed \(a and $$b`, []],
    ['$', []],
  ];
  for (const [text, expected] of cases) {
    const pieces = findMath(text);
    const found = pieces.filter((p) => p.tex !== undefined).map((p) => [p.tex, p.display]);
    assert.deepEqual(found, expected, text);
    assert.equal(pieces.map((p) => p.text ?? p.source).join(''), text, `${text}: text kept whole`);
  }
});
