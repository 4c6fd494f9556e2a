// How each kind of conversation entry looks. Entries are plain records, kept in sessionStorage
// and drawn again from them after a reload:
//   {kind: 'user', text}
//   {kind: 'reply', markdown, html, tools}   (html empty: shown as plain Markdown text)
//   {kind: 'error', text, retryText, tools}
//   {kind: 'notice', text, tone: 'info' | 'warning', details}   (details: optional list of texts)
// where tools is a list of {ok, text}, one per tool the turn ran. A reply's article carries
// data-typeset="pending" until its code and maths have been typeset or shown as source.

import { savedNoteItem } from './notes-link.js';
import { renderReplyHtml } from './reply.js';
import { copyButton, element } from './ui.js';

const RETRY_TITLE = 'Sends the same text again. The failed message stays in the conversation, '
  + 'so the model will see it twice.';
const SAVED_PREFIX = 'Success: Note saved successfully to ';

// A tool result from the transcript as the page shows it: "Saved: <path>" or the error text.
export function describeToolResult(content) {
  const text = typeof content === 'string' ? content : JSON.stringify(content);
  if (text.startsWith(SAVED_PREFIX)) {
    return { ok: true, text: `Saved: ${text.slice(SAVED_PREFIX.length)}` };
  }
  return { ok: text.startsWith('Success:'), text };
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

export function renderEntry(entry, { onRetry } = {}) {
  switch (entry.kind) {
    case 'user': {
      const article = element('article', 'entry user');
      article.append(element('span', 'visually-hidden', 'You: '),
        element('div', 'user-text', entry.text));
      return article;
    }
    case 'reply': {
      const article = element('article', 'entry assistant');
      const copy = copyButton(() => entry.markdown ?? '', 'Copy Markdown',
        'Copy this reply as Markdown');
      article.append(header('Assistant', copy));
      if (entry.html) {
        const { body, typeset } = renderReplyHtml(entry.html);
        article.append(body);
        article.dataset.typeset = 'pending';
        typeset.then(() => { article.dataset.typeset = 'done'; });
      } else if (entry.markdown) {
        article.append(element('div', 'reply-body plain', entry.markdown));
      } else {
        article.append(element('p', 'empty-reply', 'The model sent an empty reply.'));
      }
      showTools(article, entry.tools);
      return article;
    }
    case 'error': {
      const article = element('article', 'entry error');
      article.append(header('Not answered'), element('p', 'error-text', entry.text));
      if (entry.retryText !== undefined && onRetry) {
        const retry = element('button', 'retry', 'Retry');
        retry.type = 'button';
        retry.title = RETRY_TITLE;
        retry.addEventListener('click', () => onRetry(entry.retryText));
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
