// Replies and reasoning too long to lay out as they are. A 5 MB answer or 40 MB of reasoning,
// drawn as one text, held the page up for seconds: a reply over LONG_TEXT_LIMIT is shown as plain
// text in a bounded box that says its size, and of a reasoning over it only the end is kept.
// Either text goes in as blocks of LONG_TEXT_CHUNK characters that the browser lays out only
// when they scroll into view (content-visibility), so their cost stays that of what is seen.

import { element } from './ui.js';

// Characters (UTF-16 units, never more than the UTF-8 bytes) past which a text is long.
export const LONG_TEXT_LIMIT = 512 * 1024;
const LONG_TEXT_CHUNK = 16 * 1024;

// A reply entry whose answer is too long to render.
export const isLongReply = (entry) => typeof entry.markdown === 'string'
  && entry.markdown.length > LONG_TEXT_LIMIT;

// "5.2 MB", "700 KB": the size of a text of `length` characters.
export function formatSize(length) {
  if (length >= 1024 * 1024) return `${(length / (1024 * 1024)).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(length / 1024))} KB`;
}

// Pieces of `text` of at most `size` characters, each ending at a line break or a space where
// one is near its end (a block that ends elsewhere breaks the line there).
export function textChunks(text, size = LONG_TEXT_CHUNK) {
  const chunks = [];
  let at = 0;
  const near = Math.floor(size / 4);
  while (text.length - at > size) {
    const end = at + size;
    // Looked for in the last quarter only: a search back through the whole text costs its length.
    const last = text.slice(end - near, end);
    let cut = last.lastIndexOf('\n');
    if (cut < 0) cut = last.lastIndexOf(' ');
    cut = cut < 0 ? end : end - near + cut + 1;
    chunks.push(text.slice(at, cut));
    at = cut;
  }
  if (at < text.length || chunks.length === 0) chunks.push(text.slice(at));
  return chunks;
}

// Blocks of text in `holder`, laid out only when in view; text is added at the end and can be
// dropped from the start. `length` counts the characters held.
export class TextBlocks {
  constructor(holder) {
    this.holder = holder;
    this.sizes = [];
    this.length = 0;
  }

  add(text) {
    if (text === '') return;
    let rest = text;
    const last = this.holder.lastElementChild;
    const room = LONG_TEXT_CHUNK - (this.sizes.at(-1) ?? LONG_TEXT_CHUNK);
    if (last && room > 0) {
      const piece = rest.slice(0, room);
      last.firstChild.appendData(piece);
      this.sizes[this.sizes.length - 1] += piece.length;
      rest = rest.slice(piece.length);
    }
    for (const chunk of rest === '' ? [] : textChunks(rest)) {
      this.holder.append(element('div', 'text-block', chunk));
      this.sizes.push(chunk.length);
    }
    this.length += text.length;
  }

  // Drops whole blocks from the start while more than `keep` characters would stay.
  keepEnd(keep) {
    while (this.sizes.length > 1 && this.length - this.sizes[0] >= keep) {
      this.length -= this.sizes.shift();
      this.holder.firstElementChild.remove();
    }
  }
}

// A reply too long to render: its text as it is, in a bounded box, under a line with its size.
// Returns {body, add(text)} (add: more of the reply as it streams).
export function longReplyBody(text) {
  const body = element('div', 'reply-body long-text');
  const size = element('p', 'long-text-size');
  const box = element('div', 'long-text-box');
  box.tabIndex = 0;
  box.setAttribute('role', 'region');
  body.append(size, box);
  const blocks = new TextBlocks(box);
  const add = (more) => {
    blocks.add(more);
    size.textContent = `This reply is ${formatSize(blocks.length)}: shown as plain text.`;
    box.setAttribute('aria-label', size.textContent);
  };
  add(text);
  return { body, add };
}

// The line above a reasoning of which only the end is kept (`length`: all of it, in characters).
export const reasoningCutText = (length) => `Only the last ${formatSize(LONG_TEXT_LIMIT)} of `
  + `${formatSize(length)} of reasoning are kept.`;
