// The search of the Chats panel: titles and message text, case folded, with a snippet.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  ChatsIndex, fold, searchable, searchConversations, snippetAround,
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
const index = new Map(RECORDS.map((kept) => [kept.id, searchable(kept)]));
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

  test('the index reads again only the conversations changed since', async () => {
    const read = [];
    const kept = new Map(RECORDS.map((r) => [r.id, r]));
    const chats = new ChatsIndex({
      loadAll: async () => { read.push('all'); return [...kept.values()]; },
      loadOne: async (id) => { read.push(id); return kept.get(id); },
    });
    const summaries = RECORDS.map((r) => ({ id: r.id, title: r.id, updated: 1 }));
    await chats.update(summaries);
    assert.deepEqual(read, ['a', 'b', 'c', 'd']);
    kept.set('b', record('b', 'Now about osmosis'));
    summaries[1] = { id: 'b', title: 'b', updated: 2 };
    const items = await chats.update(summaries.slice(0, 3));
    assert.deepEqual(read, ['a', 'b', 'c', 'd', 'b']);
    assert.deepEqual([...items.keys()].sort(), ['a', 'b', 'c']);
    assert.deepEqual(searchConversations(items, summaries, 'OSMOSIS')
      .map((hit) => hit.summary.id), ['b']);
  });

  test('folds as Unicode\'s full case folding does', () => {
    assert.equal(fold('Straße'), 'strasse');
    assert.equal(fold('ﬁne'), 'fine');
    assert.equal(fold('ΟΔΟΣ'), fold('οδος'));
  });
});
