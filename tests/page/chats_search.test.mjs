// The search of the Chats panel: titles and message text, case folded, with a snippet.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  fold, searchConversations, searchIndex, snippetAround,
} from '../../static/js/chats_search.js';

const record = (id, ...texts) => ({ id, entries: texts.map((text, i) => (i % 2 === 0
  ? { kind: 'user', text } : { kind: 'reply', markdown: text })) });

const RECORDS = [
  record('a', 'What is entropy?', 'Entropy measures the number of microstates of a system.'),
  record('b', 'Explain die Straße', 'Eine STRASSE ist ein Weg.'),
  record('c', 'Greek', 'The word ΣΟΦΙΑ means wisdom; in lower case σοφία.'),
  { id: 'd', entries: [{ kind: 'notice', text: 'entropy loaded' }, { kind: 'user', text: 'Hi' }] },
];
const SUMMARIES = [
  { id: 'c', title: 'Greek' }, { id: 'b', title: 'Explain die Straße' },
  { id: 'a', title: 'What is entropy?' }, { id: 'd', title: 'Thermodynamics notes' },
];
const index = searchIndex(RECORDS);
const ids = (query) => searchConversations(index, SUMMARIES, query).map((hit) => hit.summary.id);

describe('the chats search', () => {
  test('finds message text and titles, case folded, in the list\'s order', () => {
    assert.deepEqual(ids('ENTROPY'), ['a']);
    assert.deepEqual(ids('strasse'), ['b']);
    assert.deepEqual(ids('straße'), ['b']);
    assert.deepEqual(ids('σοφια'), ['c']);
    assert.deepEqual(ids('thermo'), ['d']);
    assert.deepEqual(ids('nowhere'), []);
    assert.deepEqual(ids('  '), ['c', 'b', 'a', 'd']);
  });

  test('gives the snippet around the first match in the text as written', () => {
    const [hit] = searchConversations(index, SUMMARIES, 'MICROSTATES');
    assert.deepEqual(hit.snippet, { before: 'Entropy measures the number of ', match: 'microstates',
      after: ' of a system.' });
    const [street] = searchConversations(index, SUMMARIES, 'strasse ist');
    assert.equal(street.snippet.match, 'STRASSE ist');
    // The first message only repeats the title: the snippet comes from the next match.
    const [title] = searchConversations(index, SUMMARIES, 'straße');
    assert.equal(title.snippet.match, 'STRASSE');
    const [only] = searchConversations(index, SUMMARIES, 'what is');
    assert.equal(only.snippet.match, 'What is');
    const [notice] = searchConversations(index, SUMMARIES, 'thermo');
    assert.equal(notice.snippet, null);
  });

  test('cuts a long text at spaces, with ellipses', () => {
    const text = `${'alpha '.repeat(40)}TARGET${' omega'.repeat(60)}`;
    const { before, match, after } = snippetAround(text, text.indexOf('TARGET'),
      text.indexOf('TARGET') + 6);
    assert.equal(match, 'TARGET');
    assert.match(before, /^…alpha/);
    assert.match(after, /omega…$/);
    assert.ok(before.length + match.length + after.length <= 165);
  });

  test('folds as Unicode\'s full case folding does', () => {
    assert.equal(fold('Straße'), 'strasse');
    assert.equal(fold('ﬁne'), 'fine');
    assert.equal(fold('ΟΔΟΣ'), fold('οδος'));
  });
});
