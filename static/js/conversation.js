// How each kind of conversation entry (entries.js) looks. A reply's article carries
// data-typeset="pending" until its code and maths have been typeset or shown as source.

import {
  isLongReply, longReplyBody, LONG_TEXT_LIMIT, reasoningCutText, textChunks,
} from './long_text.js';
import { savedNoteItem } from './notes-link.js';
import { thoughtLabel } from './reasoning.js';
import { renderReplyHtml } from './reply.js';
import { showReplyEnd } from './reply_end.js';
import { showSources } from './sources.js';
import { copyButton, element } from './ui.js';
import { NOTE_SAVED_PREFIX, TOOL_SUCCESS_PREFIX } from './wire_texts.js';

const RETRY_TITLE = 'Sends the same message again, in place of the failed one.';

// What is added to a drawn user message or reply (its buttons: reply_actions.js sets it).
let decorate = () => {};
export function setEntryDecorator(decorator) {
  decorate = decorator;
}

// A tool result from the transcript as the page shows it: "Saved: <path>" or the error text.
export function describeToolResult(content) {
  const text = typeof content === 'string' ? content : JSON.stringify(content);
  if (text.startsWith(NOTE_SAVED_PREFIX)) {
    return { ok: true, text: `Saved: ${text.slice(NOTE_SAVED_PREFIX.length)}` };
  }
  return { ok: text.startsWith(TOOL_SUCCESS_PREFIX), text };
}

function header(name, ...extra) {
  const bar = element('div', 'who');
  bar.append(element('span', 'who-name', name), ...extra);
  return bar;
}

export function showTools(article, tools) {
  article.querySelector('.tool-results')?.remove();
  if (!tools || tools.length === 0) return;
  const list = element('ul', 'tool-results');
  list.setAttribute('aria-label', 'Tool results');
  for (const tool of tools) {
    list.append(savedNoteItem(tool) ?? element('li', tool.ok ? 'tool-ok' : 'tool-error', tool.text));
  }
  article.append(list);
}

// The label of the folded reasoning: how long the model thought, when the page saw it.
export const reasoningLabel = (seconds) => (Number.isFinite(seconds) ? thoughtLabel(seconds)
  : 'Reasoning');

// The folded block with a reply's reasoning: `label` on its summary, the text shown as it is
// (a long one in blocks laid out as they come into view). `length`: the whole reasoning's, when
// `text` is only its end.
export function thinkingBlock(text, label, { open = false, length = text.length } = {}) {
  const block = element('details', 'thinking');
  block.open = open;
  const body = element('div', 'thinking-text');
  if (text.length > LONG_TEXT_LIMIT / 8) {
    body.append(...textChunks(text).map((chunk) => element('div', 'text-block', chunk)));
  } else {
    body.append(document.createTextNode(text));
  }
  block.append(element('summary', 'thinking-label', label));
  if (length > text.length) block.append(element('p', 'thinking-cut', reasoningCutText(length)));
  block.append(body);
  return block;
}

// The mark in a reply's header that says the user stopped it.
export function markStopped(article) {
  if (article.querySelector('.stopped-mark')) return;
  article.querySelector('.who-name').after(element('span', 'stopped-mark', 'Stopped'));
}

// The body of a reply entry, and a promise that resolves once its code and maths are typeset.
export function replyBody(entry) {
  if (isLongReply(entry)) {
    return { body: longReplyBody(entry.markdown).body, typeset: Promise.resolve() };
  }
  if (entry.html) return renderReplyHtml(entry.html, { codeLanguages: entry.codeLanguages });
  const body = entry.markdown ? element('div', 'reply-body plain', entry.markdown)
    : element('p', 'empty-reply', entry.stopped ? 'Stopped before the answer began.'
      : 'The model sent an empty reply.');
  return { body, typeset: Promise.resolve() };
}

export function renderEntry(entry, { onRetry } = {}) {
  switch (entry.kind) {
    case 'user': {
      const article = element('article', 'entry user');
      article.append(element('span', 'visually-hidden', 'You: '),
        element('div', 'user-text', entry.text));
      decorate(article, entry);
      return article;
    }
    case 'reply': {
      const article = element('article', 'entry assistant');
      const copy = copyButton(() => entry.markdown ?? '', 'Copy Markdown',
        'Copy this reply as Markdown');
      article.append(header('Assistant', copy));
      if (entry.stopped) markStopped(article);
      if (entry.reasoning) {
        article.append(thinkingBlock(entry.reasoning, reasoningLabel(entry.thoughtSeconds),
          { length: entry.reasoningLength ?? entry.reasoning.length }));
      }
      if (entry.streaming) {
        article.append(element('div', 'reply-body'));
      } else {
        const { body, typeset } = replyBody(entry);
        article.append(body);
        showReplyEnd(article, entry);
        if (entry.html) {
          article.dataset.typeset = 'pending';
          typeset.then(() => { article.dataset.typeset = 'done'; });
        }
      }
      showTools(article, entry.tools);
      if (!entry.streaming) showSources(article, entry.sources);
      decorate(article, entry);
      return article;
    }
    case 'error': {
      const article = element('article', 'entry error');
      article.append(header('Not answered'), element('p', 'error-text', entry.text));
      if (entry.retryText !== undefined && onRetry) {
        const retry = element('button', 'retry', 'Retry');
        retry.type = 'button';
        retry.title = RETRY_TITLE;
        retry.addEventListener('click', () => onRetry(entry.retryText, entry));
        article.append(retry);
      }
      showTools(article, entry.tools);
      return article;
    }
    default: {
      const notice = element('div', `entry notice ${entry.tone === 'warning' ? 'warning' : ''}`);
      notice.append(element('p', 'notice-text', entry.text));
      if (Array.isArray(entry.details) && entry.details.length > 0) {
        const list = element('ul', 'notice-details');
        for (const detail of entry.details) list.append(element('li', '', String(detail)));
        notice.append(list);
      }
      return notice;
    }
  }
}
