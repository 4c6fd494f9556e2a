// The search of the Chats panel: the kept conversations whose title or message text (the
// student's messages and the replies' answers) contains the query, without regard to case (full
// case folding, as the notes search of the program), each with a snippet of text around its
// first match, cut as the notes' snippets are. Pure, so tested under node; measured over 500
// conversations by bench/page/chats_search.mjs.

const SNIPPET_LENGTH = 160;
const CONTEXT_BEFORE = 50;
const SNAP_DISTANCE = 20;

// Unicode's full case folding, as far as JavaScript has it: upper case then lower case folds
// "ß" to "ss" and "ﬁ" to "fi"; the final sigma is folded with the others.
export const fold = (text) => text.toUpperCase().toLowerCase().replaceAll('ς', 'σ');

// Where each code unit of `text` starts in its folding (one more at the end): needed only for a
// text whose folding has another length.
function foldedOffsets(text) {
  const offsets = [];
  let at = 0;
  for (const character of text) {
    for (let unit = 0; unit < character.length; unit += 1) offsets.push(at);
    at += fold(character).length;
  }
  offsets.push(at);
  return offsets;
}

// The match at `folded[begin, end)` as offsets into `text`.
function originalRange(text, folded, begin, end) {
  if (folded.length === text.length) return { begin, end };
  const offsets = foldedOffsets(text);
  let from = 0;
  while (from + 1 < offsets.length && offsets[from + 1] <= begin) from += 1;
  let to = from;
  while (to < text.length && offsets[to] < end) to += 1;
  return { begin: from, end: to };
}

const isSpace = (character) => /\s/.test(character);

// About SNIPPET_LENGTH characters of `text` around text[begin, end), words kept whole:
// {before, match, after}, with "…" where it was cut.
export function snippetAround(text, begin, end) {
  let from = Math.max(0, begin - CONTEXT_BEFORE);
  let to = Math.min(text.length, end + Math.max(0, SNIPPET_LENGTH - (begin - from) - (end - begin)));
  if (from > 0) {
    for (let pos = from, steps = 0; pos < begin && steps < SNAP_DISTANCE; pos += 1, steps += 1) {
      if (isSpace(text[pos])) { from = pos; break; }
    }
  }
  if (to < text.length) {
    for (let pos = to - 1, steps = 0; pos >= end && steps < SNAP_DISTANCE; pos -= 1, steps += 1) {
      if (isSpace(text[pos])) { to = pos; break; }
    }
  }
  const tidy = (part) => part.replace(/\s+/g, ' ');
  return {
    before: `${from > 0 ? '…' : ''}${tidy(text.slice(from, begin)).trimStart()}`,
    match: tidy(text.slice(begin, end)),
    after: `${tidy(text.slice(end, to)).trimEnd()}${to < text.length ? '…' : ''}`,
  };
}

// The texts of a kept conversation that are searched.
const textsOf = (entries) => (Array.isArray(entries) ? entries : []).map((entry) => {
  if (entry?.kind === 'user') return entry.text;
  if (entry?.kind === 'reply') return entry.markdown;
  return null;
}).filter((text) => typeof text === 'string' && text !== '');

// The searchable form of one kept conversation ({id, entries}, as library.js keeps it).
export function searchable({ id, entries }) {
  const texts = textsOf(entries);
  return { id, texts, folded: texts.map(fold) };
}

// The searchable forms of the kept conversations, kept up to date with their summaries: only a
// conversation changed since it was read (its `updated`) is read again.
export class ChatsIndex {
  // `loadAll()` resolves to every kept conversation, `loadOne(id)` to one (or undefined).
  constructor({ loadAll, loadOne }) {
    this.loadAll = loadAll;
    this.loadOne = loadOne;
    this.items = new Map();
  }

  // Brings the index up to `summaries` ({id, updated}); resolves to the items, by id.
  async update(summaries) {
    const stale = summaries.filter((summary) => this.items.get(summary.id)?.updated
      !== summary.updated);
    const updated = new Map(summaries.map((summary) => [summary.id, summary.updated]));
    const take = (record) => {
      if (record && updated.has(record.id)) {
        this.items.set(record.id, { ...searchable(record), updated: updated.get(record.id) });
      }
    };
    // Many changed (the first read): one read of all is quicker than one read each.
    if (stale.length > 8) (await this.loadAll()).forEach(take);
    else for (const { id } of stale) take(await this.loadOne(id));
    for (const id of this.items.keys()) if (!updated.has(id)) this.items.delete(id);
    return this.items;
  }
}

// The summaries ({id, title, ...}, in their order) that match `query` in `items` (searchable
// forms by id), each as {summary, snippet}: snippet is {before, match, after} from the first
// message that matches, or null when only the title does. An empty query matches everything,
// without snippets.
export function searchConversations(items, summaries, query) {
  const wanted = fold(query.trim());
  if (wanted === '') return summaries.map((summary) => ({ summary, snippet: null }));
  const byId = items;
  const found = [];
  for (const summary of summaries) {
    const item = byId.get(summary.id);
    let snippet = null;
    // A message that only repeats the title shows nothing new: another one comes first.
    const matches = (text, i) => text.includes(wanted) && item.texts[i] !== summary.title;
    let at = item ? item.folded.findIndex(matches) : -1;
    if (at < 0 && item) at = item.folded.findIndex((text) => text.includes(wanted));
    if (at >= 0) {
      const folded = item.folded[at];
      const begin = folded.indexOf(wanted);
      const range = originalRange(item.texts[at], folded, begin, begin + wanted.length);
      snippet = snippetAround(item.texts[at], range.begin, range.end);
    }
    if (snippet || fold(summary.title ?? '').includes(wanted)) found.push({ summary, snippet });
  }
  return found;
}
