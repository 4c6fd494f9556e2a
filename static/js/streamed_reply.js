// A reply drawn while its turn streams: the reasoning in a "Thinking…" block that is open while
// it streams and folds once the answer starts (its time counts reasoning only: the answer or a
// tool call's arguments stop it), "Writing a note…" while the model writes a note's arguments,
// the answer growing from the program's `html` events (complete blocks appended and typeset as
// they come, the unfinished rest replaced and left untypeset, since it changes), the tool results
// as each arrives, and at the end the program's rendering of the whole reply in place of the
// streamed one. The blocks already shown that the final rendering has too stay where they are,
// typeset: only what differs is drawn again. All HTML comes from the program and goes through
// reply.js's check; the page renders no Markdown.
//
// Large HTML goes in a few kilobytes a frame, so that neither building it nor laying it out
// holds the page up: a reply that streamed as reasoning comes as one append of the whole answer
// at the end. A stream taken up after a reload starts with all the reply had so far, which the
// page, having nothing else to draw yet, puts in at once (ui.js's FIRST_DRAW).

import {
  describeToolResult, markStopped, reasoningLabel, renderEntry, replyBody, showTools, thinkingBlock,
} from './conversation.js';
import { replyEntry } from './entries.js';
import {
  LONG_TEXT_LIMIT, isLongReply, longReplyBody, reasoningCutText, textChunks,
} from './long_text.js';
import { splitReasoning } from './reasoning.js';
import {
  checkedReplyHtml, enhanceReplyNodes, nameCodeLanguages, renderReplyHtml, typesetNote,
} from './reply.js';
import { ReasoningClock, WRITING_NOTE, isRate } from './turn_progress.js';
import { ReplyTypesetting } from './typesetter.js';
import { FIRST_DRAW, element, frameSlice, nextFrame } from './ui.js';

export const THINKING = 'Thinking…';
// The tool whose call the page names while its arguments stream.
const NOTE_TOOL = 'save_note_to_disk';
// The reasoning text goes into blocks of about this many characters, each ending at a line
// break, so that a long reasoning does not lay out again whole for every piece that comes.
const THINKING_CHUNK = 2048;
// A block with no line break is cut anyway at this length (a long line breaks there).
const THINKING_BLOCK_MAX = 8 * THINKING_CHUNK;
// The reasoning kept is trimmed back to LONG_TEXT_LIMIT once it is this much longer, so that
// trimming costs time in proportion to what arrives.
const REASONING_SLACK = LONG_TEXT_LIMIT / 4;

// What a checked top-level node of a reply's HTML is, for telling whether two renderings share it.
const blockKey = (node) => (node.nodeType === Node.ELEMENT_NODE ? node.outerHTML
  : `${node.nodeType}:${node.textContent}`);

// Of the blocks `shown` and `wanted` (lists of keys), how many at the start and how many at the
// end (after those) are the same: the ones between are drawn again. Returns {start, end}.
export function sharedBlocks(shown, wanted) {
  let start = 0;
  while (start < shown.length && start < wanted.length && shown[start] === wanted[start]) start += 1;
  let end = 0;
  while (end < shown.length - start && end < wanted.length - start
    && shown[shown.length - 1 - end] === wanted[wanted.length - 1 - end]) end += 1;
  return { start, end };
}

export class StreamedReply {
  // Draws an empty streaming reply; `article` is to be put into the conversation. `now()` gives
  // milliseconds. `resumed`: the stream was taken up midway (after a reload), so how long the
  // reasoning took is not known.
  constructor({ now = () => performance.now(), resumed = false } = {}) {
    this.now = now;
    this.resumed = resumed;
    // Until the blocks the stream began with are drawn: a stream taken up begins with the whole
    // reply so far.
    this.replaying = resumed;
    this.clock = new ReasoningClock(now);
    // The line that says a note is being written, while it is.
    this.writing = null;
    this.markdown = '';
    this.tools = [];
    // The end of the reasoning shown; of all of it, reasoningLength characters.
    this.reasoningText = '';
    this.reasoningLength = 0;
    // Set once the reply is too long to render: adds text to its plain-text box.
    this.addLongText = null;
    this.thoughtSeconds = null;
    this.answering = false;
    this.thinking = null;
    this.removed = false;
    // The latest tail the program sent; shown once the blocks before it are in.
    this.wantedTail = '';
    this.draining = false;
    this.drained = Promise.resolve();
    this.settled = Promise.resolve();
    this.entry = replyEntry({ streaming: true });
    this.article = renderEntry(this.entry);
    this.article.dataset.stream = 'live';
    // Until the program's own rendering is in place and typeset.
    this.article.dataset.typeset = 'pending';
    this.body = this.article.querySelector('.reply-body');
    this.freshBody(this.body);
  }

  // Starts drawing blocks into `body` (empty): nothing shown yet.
  freshBody(body) {
    this.body = body;
    this.tail = element('div', 'stream-tail');
    this.body.append(this.tail);
    this.tailHtml = '';
    // The HTML of every append taken, joined; the blocks drawn from it, {key, nodes}; those
    // waiting to be drawn, and where they go: before the first of `after` (blocks kept at the
    // end while the final rendering goes in), else before the tail.
    this.appendedHtml = '';
    // The languages of the code blocks appended, one per block (null where none was named).
    this.appendedLanguages = [];
    this.blocks = [];
    this.waiting = [];
    this.after = [];
    this.typesetting = new ReplyTypesetting({ fresh: true });
    this.streamedBody = true;
  }

  // Handles one event of the turn (not `done` or `error`: see finish() and remove()).
  take(name, data) {
    if (name === 'reasoning') this.addReasoning(String(data.text ?? ''));
    else if (name === 'content') this.addContent(String(data.text ?? ''));
    else if (name === 'html') this.addHtml(data);
    else if (name === 'tool') this.addTool(data);
    else if (name === 'tool_call') this.addToolCall(data);
    else if (name === 'sources' && Array.isArray(data.sources)) this.sources = data.sources;
  }

  addReasoning(text) {
    if (this.thinking && !this.clock.running && !this.answering) {
      // The model reasons again after a tool ran.
      this.thinking.querySelector('.thinking-label').textContent = THINKING;
      this.thinking.classList.add('live');
    }
    this.clock.reasoning();
    if (!this.thinking) {
      // Open while it streams: text that turns out to be the answer is read as it is written.
      this.thinking = thinkingBlock('', THINKING, { open: !this.answering });
      this.thinking.classList.toggle('live', !this.answering);
      this.thinkingText = this.thinking.querySelector('.thinking-text');
      this.thinkingNode = this.thinkingText.firstChild;
      this.body.before(this.thinking);
    }
    this.reasoningText += text;
    this.reasoningLength += text.length;
    // Pieces joined while the page was busy can be large: they go in a block's worth at a time.
    for (const piece of text.length > THINKING_BLOCK_MAX ? textChunks(text, THINKING_BLOCK_MAX)
      : [text]) {
      this.addThinkingText(piece);
    }
    if (this.reasoningText.length > LONG_TEXT_LIMIT + REASONING_SLACK) this.keepReasoningEnd();
    else if (this.reasoningLength > this.reasoningText.length) this.showReasoningCut();
  }

  addThinkingText(text) {
    // Pre-wrapped text ending in a line break lays out the same in blocks one after the other.
    let cut = this.thinkingNode.length >= THINKING_CHUNK ? text.lastIndexOf('\n') : -1;
    if (cut < 0 && this.thinkingNode.length >= THINKING_BLOCK_MAX) cut = text.length - 1;
    if (cut < 0) {
      this.thinkingNode.appendData(text);
      return;
    }
    this.thinkingNode.appendData(text.slice(0, cut + 1));
    const chunk = element('div', 'text-block', text.slice(cut + 1));
    this.thinkingText.append(chunk);
    this.thinkingNode = chunk.firstChild ?? chunk.appendChild(document.createTextNode(''));
  }

  // Of a very long reasoning only the end stays in the page: the first blocks go, whole.
  keepReasoningEnd() {
    let kept = this.reasoningText.length;
    for (let block = this.thinkingText.firstChild; block && block.nextSibling;
      block = this.thinkingText.firstChild) {
      const { length } = block.textContent;
      if (kept - length < LONG_TEXT_LIMIT) break;
      kept -= length;
      block.remove();
    }
    this.reasoningText = this.reasoningText.slice(-kept);
    this.showReasoningCut();
  }

  // The line that says only the end of the reasoning is kept, when it is.
  showReasoningCut() {
    let line = this.thinking.querySelector('.thinking-cut');
    if (this.reasoningLength <= this.reasoningText.length) {
      line?.remove();
      return;
    }
    if (!line) {
      line = element('p', 'thinking-cut');
      this.thinkingText.before(line);
    }
    line.textContent = reasoningCutText(this.reasoningLength);
  }

  // The answer has begun: the reasoning folds and says how long it took.
  startAnswer() {
    this.endThinking();
    if (this.answering) return;
    this.answering = true;
    if (this.thinking) this.thinking.open = false;
  }

  // The reasoning has ended (for now): its block says how long it took, unless the stream was
  // taken up midway.
  endThinking() {
    if (!this.clock.running) return;
    const seconds = this.clock.stop();
    if (!this.thinking) return;
    this.thoughtSeconds = this.resumed ? null : seconds;
    const label = this.thinking.querySelector('.thinking-label');
    label.textContent = reasoningLabel(this.thoughtSeconds);
    this.thinking.classList.remove('live');
  }

  // A tool call has begun streaming (`name`), or its arguments have named the note's file
  // (`filename`): the reasoning has ended, and a note being written says so.
  addToolCall({ name, filename }) {
    this.endThinking();
    // Folded, as once the answer starts.
    if (this.thinking && !this.answering) this.thinking.open = false;
    if (name !== NOTE_TOOL) return;
    if (!this.writing) {
      this.writing = element('p', 'tool-writing');
      this.writing.append(element('span', 'tool-writing-text', WRITING_NOTE));
      this.body.after(this.writing);
    }
    if (typeof filename === 'string' && filename !== '') {
      this.writing.querySelector('.tool-writing-file')?.remove();
      this.writing.append(' ', element('code', 'tool-writing-file', filename));
    }
  }

  // The note's line goes once its tool has run (its result shows) or the turn has ended.
  endWriting() {
    this.writing?.remove();
    this.writing = null;
  }

  addContent(text) {
    if (text === '') return;
    this.startAnswer();
    this.markdown += text;
    this.entry.markdown = this.markdown;
    if (this.addLongText) {
      this.addLongText(text);
    } else if (isLongReply(this.entry)) {
      // Too long to render: from now on the reply streams as plain text, the html left aside.
      this.waiting = [];
      this.wantedTail = '';
      const { body, add } = longReplyBody(this.markdown);
      this.body.replaceWith(body);
      this.body = body;
      this.streamedBody = false;
      this.addLongText = add;
    }
  }

  // `append`: blocks now complete, added after the ones before, with the languages of their
  // code blocks (`code_languages`); `tail`: the unfinished rest, in place of the previous one
  // (no member: nothing is unfinished).
  addHtml({ append, tail, code_languages: languages }) {
    this.startAnswer();
    if (this.addLongText) return;
    if (typeof append === 'string' && append !== '') {
      this.appendedHtml += append;
      const nodes = checkedReplyHtml(append);
      this.appendedLanguages.push(...nameCodeLanguages(nodes, languages));
      this.waiting.push(...nodes.childNodes);
    }
    this.wantedTail = typeof tail === 'string' ? tail : '';
    this.drain();
  }

  // Draws the waiting blocks, a frame's worth at a time (the replay a stream taken up begins
  // with: as much as a first draw takes), then the wanted tail. The first part goes in at once;
  // `drained` resolves once all of it is in.
  drain() {
    if (this.draining) return;
    this.draining = true;
    this.drained = (async () => {
      for (;;) {
        const drawn = this.drawSome(this.replaying ? FIRST_DRAW : undefined);
        if (this.waiting.length === 0 || this.removed) break;
        this.trimTail(drawn);
        await nextFrame();
      }
      this.replaying = false;
      this.showTail(this.wantedTail);
      this.draining = false;
    })();
  }

  // Draws waiting blocks, typeset, for at most a frame's budget or `budget` (ui.js's
  // frameSlice; at least one block); returns how many elements it drew.
  drawSome(budget) {
    const slice = frameSlice(budget);
    const fragment = document.createDocumentFragment();
    while (this.waiting.length > 0) {
      const node = this.waiting.shift();
      const key = blockKey(node);
      const holder = document.createDocumentFragment();
      holder.append(node);
      enhanceReplyNodes(holder, this.typesetting);
      const nodes = [...holder.childNodes];
      this.blocks.push({ key, nodes });
      fragment.append(...nodes);
      slice.add(key.length);
      if (slice.full()) break;
    }
    const drawn = fragment.childElementCount;
    const before = this.after.find((block) => block.nodes.length > 0)?.nodes[0] ?? this.tail;
    this.body.insertBefore(fragment, before.parentNode === this.body ? before : null);
    return drawn;
  }

  showTail(html) {
    if (html === this.tailHtml) return;
    this.tailHtml = html;
    this.tail.replaceChildren(...renderReplyHtml(html, { typeset: false }).body.childNodes);
  }

  // While blocks that came together go in over several frames, the tail shown before them
  // stays, less as many of its first blocks as have been drawn above it: it rendered the same
  // text while that was unfinished, so the end of the reply does not go missing meanwhile.
  trimTail(drawn) {
    let left = drawn;
    for (let node = this.tail.firstChild; node && (left > 0 || node.nodeType !== Node.ELEMENT_NODE);
      node = this.tail.firstChild) {
      if (node.nodeType === Node.ELEMENT_NODE) left -= 1;
      node.remove();
    }
    this.tailHtml = null;
  }

  addTool({ result }) {
    this.endWriting();
    this.tools.push(describeToolResult(result));
    showTools(this.article, this.tools);
  }

  // The turn has ended with `done`: the reasoning is the program's whole text (the block goes
  // when there was none: what streamed as reasoning was the answer), and the program's rendering
  // replaces the streamed one. Returns the entry to keep; `shown` resolves once the rendering is
  // in place and typeset, with the main thread's milliseconds for putting it in.
  finish(done) {
    this.startAnswer();
    this.endWriting();
    const whole = typeof done.reasoning === 'string' ? done.reasoning : '';
    // Of a very long reasoning the end shown stays when it is the program's.
    const shownEnd = whole.length === this.reasoningLength && whole.endsWith(this.reasoningText);
    const reasoning = shownEnd ? this.reasoningText : whole.slice(-LONG_TEXT_LIMIT);
    if (reasoning === '') {
      this.thinking?.remove();
    } else if (!this.thinking) {
      this.body.before(thinkingBlock(reasoning, reasoningLabel(null), { length: whole.length }));
    } else if (!shownEnd) {
      this.thinkingText.replaceChildren(...textChunks(reasoning)
        .map((chunk) => element('div', 'text-block', chunk)));
      this.reasoningText = reasoning;
      this.reasoningLength = whole.length;
      this.showReasoningCut();
    }
    // Copy and the saved entry hold the answer; the reasoning has its own block.
    const response = done.response ?? null;
    const entry = replyEntry({
      markdown: typeof response === 'string' ? splitReasoning(response).answer : response,
      html: done.response_html ?? '', tools: this.tools,
    });
    if (Array.isArray(done.code_languages)) entry.codeLanguages = done.code_languages;
    if (Array.isArray(done.sources)) entry.sources = done.sources;
    if (typeof done.finish_reason === 'string') entry.finishReason = done.finish_reason;
    if (isRate(done.tokens_per_second)) entry.tokensPerSecond = done.tokens_per_second;
    // A reply too long to render is shown from its text: its HTML is not kept.
    if (isLongReply(entry)) entry.html = '';
    this.entry.markdown = entry.markdown;
    if (reasoning !== '') Object.assign(entry, { reasoning, thoughtSeconds: this.thoughtSeconds });
    if (whole.length > reasoning.length) entry.reasoningLength = whole.length;
    return { entry, shown: this.settle(entry, 'done') };
  }

  // The user stopped the turn: what arrived stays, marked "Stopped", the reasoning folded.
  // Returns the entry to keep.
  stop() {
    markStopped(this.article);
    this.endThinking();
    this.endWriting();
    // Folded, as the reply is drawn again after a reload.
    if (this.thinking) this.thinking.open = false;
    const entry = replyEntry({
      markdown: this.markdown, html: this.addLongText ? '' : this.appendedHtml + this.wantedTail,
      tools: this.tools, stopped: true,
    });
    // The tail's code blocks were unfinished: their languages are detected when drawn again.
    if (this.appendedLanguages.some((name) => name !== null)) {
      const tailCode = checkedReplyHtml(this.wantedTail).querySelectorAll('pre > code').length;
      entry.codeLanguages = [...this.appendedLanguages, ...Array(tailCode).fill(null)];
    }
    if (this.reasoningText !== '') {
      Object.assign(entry, { reasoning: this.reasoningText, thoughtSeconds: this.thoughtSeconds });
      if (this.reasoningLength > this.reasoningText.length) {
        entry.reasoningLength = this.reasoningLength;
      }
    }
    this.settle(entry, 'stopped');
    return entry;
  }

  // What the program stored for a stopped turn whose text all came as reasoning: it was the
  // answer, as a reload shows it. `stored` is the reply as the program renders it ({markdown,
  // html}); `entry`, the one stop() returned, takes it in. Resolves once it is shown.
  showStoredAnswer(stored, entry) {
    this.thinking?.remove();
    this.thinking = null;
    Object.assign(entry, { markdown: stored.markdown, html: stored.html });
    if (Array.isArray(stored.codeLanguages)) entry.codeLanguages = stored.codeLanguages;
    else delete entry.codeLanguages;
    delete entry.reasoning;
    delete entry.reasoningLength;
    delete entry.thoughtSeconds;
    this.entry.markdown = entry.markdown;
    this.article.dataset.typeset = 'pending';
    return this.settle(entry, 'stopped');
  }

  // The turn failed: the streamed reply goes, and the failure is drawn as failures are.
  remove() {
    this.removed = true;
    this.article.remove();
  }

  // Puts `entry`'s rendering in place of the streamed one once what came before is drawn, then
  // marks the article with `state`. Resolves once it is typeset, with the main thread's
  // milliseconds for putting it in (reported to the benchmark as a performance mark).
  settle(entry, state) {
    this.settled = this.settled.then(async () => {
      while (this.draining) await this.drained;
      const swap = entry.html && !isLongReply(entry)
        ? await this.reconcile(entry.html, entry.codeLanguages) : this.replaceBody(entry);
      this.article.dataset.stream = state;
      performance.mark('study:final-swap', { detail: swap });
      const note = await typesetNote(this.typesetting);
      this.body.querySelector(':scope > .typeset-note')?.remove();
      if (note) this.body.append(note);
      this.article.dataset.typeset = 'done';
      return swap.ms;
    });
    return this.settled;
  }

  // A reply without HTML: its text, or what says it is empty, replaces the body.
  replaceBody(entry) {
    const started = performance.now();
    const { body } = replyBody(entry);
    this.body.replaceWith(body);
    this.body = body;
    this.streamedBody = false;
    this.typesetting = new ReplyTypesetting({ fresh: true });
    return { ms: performance.now() - started, kept: 0, drawn: 1 };
  }

  // Makes the body show `html` (with its code blocks' `languages`): the blocks shown that it has
  // too stay, the others go, and its other blocks are drawn, a frame's worth at a time. Returns
  // {ms: main-thread milliseconds, kept, drawn: blocks}.
  async reconcile(html, languages) {
    let started = performance.now();
    if (!this.streamedBody) {
      const body = element('div', 'reply-body');
      this.body.replaceWith(body);
      this.freshBody(body);
    }
    let kept = this.blocks.length;
    if (html.startsWith(this.appendedHtml)) {
      // The usual end: the blocks streamed are the start of the reply (all of it, after the last
      // append); only what had not come yet is drawn, in place of the tail that showed it.
      const rest = checkedReplyHtml(html.slice(this.appendedHtml.length));
      this.appendedLanguages.push(...nameCodeLanguages(rest, Array.isArray(languages)
        ? languages.slice(this.appendedLanguages.length) : null));
      this.waiting.push(...rest.childNodes);
    } else {
      this.showTail('');
      const checked = checkedReplyHtml(html);
      this.appendedLanguages = nameCodeLanguages(checked, languages);
      const wanted = [...checked.childNodes];
      const { start, end } = sharedBlocks(this.blocks.map((block) => block.key),
        wanted.map(blockKey));
      for (const block of this.blocks.slice(start, this.blocks.length - end)) {
        for (const node of block.nodes) node.remove();
      }
      this.after = this.blocks.slice(this.blocks.length - end);
      this.blocks = this.blocks.slice(0, start);
      this.waiting.push(...wanted.slice(start, wanted.length - end));
      kept = start + end;
    }
    this.appendedHtml = html;
    const drawn = this.waiting.length;
    let ms = 0;
    for (;;) {
      const drawnNow = this.drawSome();
      if (this.waiting.length === 0) break;
      this.trimTail(drawnNow);
      ms += performance.now() - started;
      await nextFrame();
      started = performance.now();
    }
    this.blocks.push(...this.after);
    this.after = [];
    this.tail.remove();
    ms += performance.now() - started;
    return { ms, kept, drawn };
  }
}
