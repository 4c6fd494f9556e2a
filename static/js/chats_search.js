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

// The searchable form of the kept conversations `records` ({id, entries}, as library.js keeps
// them), built once and used for every query until they change.
export function searchIndex(records) {
  return records.map(({ id, entries }) => {
    const texts = textsOf(entries);
    return { id, texts, folded: texts.map(fold) };
  });
}

// The summaries ({id, title, ...}, in their order) that match `query` in `index`, each as
// {summary, snippet}: snippet is {before, match, after} from the first message that matches,
// or null when only the title does. An empty query matches everything, without snippets.
export function searchConversations(index, summaries, query) {
  const wanted = fold(query.trim());
  if (wanted === '') return summaries.map((summary) => ({ summary, snippet: null }));
  const byId = new Map(index.map((item) => [item.id, item]));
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
