// A reply drawn while its turn streams: the reasoning in a "Thinking…" block that is open while
// it streams and folds once the answer starts, the answer growing from the program's `html`
// events (complete blocks appended, the unfinished rest replaced), the tool results as each
// arrives, and at the end the program's rendering of the whole reply in place of the streamed
// one. All HTML comes from the program and goes through reply.js's check; the page renders no
// Markdown.

import {
  describeToolResult, markStopped, reasoningLabel, renderEntry, replyBody, showTools, thinkingBlock,
} from './conversation.js';
import { splitReasoning, thoughtLabel } from './reasoning.js';
import { renderReplyHtml } from './reply.js';
import { element } from './ui.js';

export const THINKING = 'Thinking…';

export class StreamedReply {
  // Draws an empty streaming reply; `article` is to be put into the conversation. `now()` gives
  // milliseconds.
  constructor({ now = () => performance.now() } = {}) {
    this.now = now;
    this.markdown = '';
    this.appended = [];
    this.tailHtml = '';
    this.tools = [];
    this.reasoningText = '';
    this.reasoningStarted = null;
    this.thoughtSeconds = null;
    this.answering = false;
    this.thinking = null;
    this.entry = { kind: 'reply', markdown: '', html: '', tools: [], streaming: true };
    this.article = renderEntry(this.entry);
    this.article.dataset.stream = 'live';
    // Until the program's own rendering has replaced the streamed one.
    this.article.dataset.typeset = 'pending';
    this.body = this.article.querySelector('.reply-body');
    this.tail = element('div', 'stream-tail');
    this.body.append(this.tail);
  }

  // Handles one event of the turn (not `done` or `error`: see finish() and remove()).
  take(name, data) {
    if (name === 'reasoning') this.addReasoning(String(data.text ?? ''));
    else if (name === 'content') this.addContent(String(data.text ?? ''));
    else if (name === 'html') this.addHtml(data);
    else if (name === 'tool') this.addTool(data);
  }

  addReasoning(text) {
    if (!this.thinking) {
      this.reasoningStarted = this.now();
      // Open while it streams: text that turns out to be the answer is read as it is written.
      this.thinking = thinkingBlock('', THINKING, { open: !this.answering });
      this.thinking.classList.toggle('live', !this.answering);
      this.thinkingNode = this.thinking.querySelector('.thinking-text').firstChild;
      this.body.before(this.thinking);
    }
    this.reasoningText += text;
    this.thinkingNode.appendData(text);
  }

  // The answer has begun: the reasoning folds and says how long it took.
  startAnswer() {
    if (this.answering) return;
    this.answering = true;
    if (!this.thinking) return;
    this.endThinking();
    this.thinking.open = false;
  }

  // The reasoning has ended: its block says how long it took.
  endThinking() {
    if (!this.thinking || this.thoughtSeconds !== null) return;
    this.thoughtSeconds = (this.now() - this.reasoningStarted) / 1000;
    this.thinking.querySelector('.thinking-label').textContent = thoughtLabel(this.thoughtSeconds);
    this.thinking.classList.remove('live');
  }

  addContent(text) {
    if (text === '') return;
    this.startAnswer();
    this.markdown += text;
    this.entry.markdown = this.markdown;
  }

  // `append`: blocks now complete, added after the ones before; `tail`: the unfinished rest,
  // in place of the previous one (no member: nothing is unfinished).
  addHtml({ append, tail }) {
    this.startAnswer();
    if (typeof append === 'string' && append !== '') {
      this.appended.push(append);
      this.tail.before(...renderReplyHtml(append).body.childNodes);
    }
    const rest = typeof tail === 'string' ? tail : '';
    if (rest !== this.tailHtml) {
      this.tailHtml = rest;
      this.tail.replaceChildren(...renderReplyHtml(rest, { typeset: false }).body.childNodes);
    }
  }

  addTool({ result }) {
    this.tools.push(describeToolResult(result));
    showTools(this.article, this.tools);
  }

  // The turn has ended with `done`: the reasoning is the program's whole text (the block goes
  // when there was none: what streamed as reasoning was the answer), and the program's rendering
  // replaces the streamed one once its code and maths are typeset. Returns the entry to keep;
  // `shown` resolves once the rendering is in place, with the milliseconds the swap took.
  finish(done) {
    this.startAnswer();
    const reasoning = typeof done.reasoning === 'string' ? done.reasoning : '';
    if (reasoning === '') {
      this.thinking?.remove();
    } else if (!this.thinking) {
      this.body.before(thinkingBlock(reasoning, reasoningLabel(null)));
    } else if (reasoning !== this.reasoningText) {
      this.thinkingNode.data = reasoning;
    }
    // Copy and the saved entry hold the answer; the reasoning has its own block.
    const response = done.response ?? null;
    const entry = {
      kind: 'reply', markdown: typeof response === 'string' ? splitReasoning(response).answer
        : response, html: done.response_html ?? '', tools: this.tools,
    };
    this.entry.markdown = entry.markdown;
    if (reasoning !== '') Object.assign(entry, { reasoning, thoughtSeconds: this.thoughtSeconds });
    return { entry, shown: this.replaceBody(entry, 'done') };
  }

  // The user stopped the turn: what arrived stays, marked "Stopped". Returns the entry to keep.
  stop() {
    markStopped(this.article);
    this.endThinking();
    const entry = {
      kind: 'reply', markdown: this.markdown, html: this.appended.join('') + this.tailHtml,
      tools: this.tools, stopped: true,
    };
    if (this.reasoningText !== '') {
      Object.assign(entry, { reasoning: this.reasoningText, thoughtSeconds: this.thoughtSeconds });
    }
    this.replaceBody(entry, 'stopped');
    return entry;
  }

  // The turn failed: the streamed reply goes, and the failure is drawn as failures are.
  remove() {
    this.article.remove();
  }

  async replaceBody(entry, state) {
    const started = this.now();
    const { body, typeset } = replyBody(entry);
    const built = this.now() - started;
    await typeset;
    const swapStarted = this.now();
    this.body.replaceWith(body);
    this.body = body;
    this.article.dataset.stream = state;
    this.article.dataset.typeset = 'done';
    const swapped = this.now() - swapStarted;
    const ms = built + swapped;
    // For the benchmark: the main thread's share of the swap (building it and putting it in).
    performance.mark('study:final-swap', { detail: { ms, built, swapped } });
    return ms;
  }
}
