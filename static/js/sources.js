// The passages a searching turn sent with the question: listed under its reply, each one and
// every [n] of the answer that names one a link that opens those lines, rendered by the program,
// in a side panel with the file's path and a copy button. A [n] that names no passage of that
// turn stays text.

import { fetchSource } from './api.js';
import { renderReplyHtml } from './reply.js';
import * as session from './session.js';
import { copyButton, element } from './ui.js';

// The line of one source: "[1] path › heading (lines a-b)", as the program numbers them.
export function sourceLabel(source) {
  const heading = source.heading ? ` \u203A ${source.heading}` : '';
  return `[${source.n}] ${source.path}${heading} (lines ${source.start_line}-${source.end_line})`;
}

let panel = null;

function sourcePanel() {
  if (panel) return panel;
  panel = element('aside', 'notes-panel source-panel');
  panel.id = 'source-panel';
  panel.hidden = true;
  panel.setAttribute('aria-labelledby', 'source-title');
  const head = element('div', 'notes-head');
  const title = element('h2', '', 'Source');
  title.id = 'source-title';
  const close = element('button', 'notes-close', '\u2715');
  close.type = 'button';
  close.setAttribute('aria-label', 'Close the source');
  close.addEventListener('click', () => {
    panel.hidden = true;
    document.body.classList.remove('source-open');
  });
  head.append(title, close);
  panel.append(head, element('div', 'source-view'));
  document.body.append(panel);
  return panel;
}

// Opens the lines of `source` in the side panel.
export async function openSource(source) {
  const aside = sourcePanel();
  const view = aside.querySelector('.source-view');
  view.replaceChildren(element('p', 'source-path', sourceLabel(source)));
  aside.hidden = false;
  document.body.classList.add('source-open');
  const { status, body } = await fetchSource(session.id(), source);
  if (status !== 200) {
    view.append(element('p', 'error-text', body?.error ?? 'The passage could not be read.'));
    return;
  }
  const markdown = String(body.markdown ?? '');
  const { body: rendered } = renderReplyHtml(String(body.html ?? ''),
    { codeLanguages: body.code_languages });
  view.append(copyButton(() => markdown, 'Copy', 'Copy these lines as Markdown'), rendered);
}

function sourceLink(source, text) {
  const link = element('a', 'source-link', text);
  link.href = '#';
  link.title = sourceLabel(source);
  link.addEventListener('click', (event) => {
    event.preventDefault();
    openSource(source);
  });
  return link;
}

// Turns each [n] naming one of `byNumber` in the text of `body` into a link; text inside code,
// maths and links is left as it is.
function linkCitations(body, byNumber) {
  const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT, {
    acceptNode: (node) => (node.parentElement.closest('code, pre, a, .katex, math')
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT),
  });
  const nodes = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (/\[\d+\]/.test(node.data)) nodes.push(node);
  }
  for (const node of nodes) {
    const parts = node.data.split(/(\[\d+\])/);
    if (!parts.some((part) => byNumber.has(part))) continue;
    node.replaceWith(...parts.map((part) => {
      const source = byNumber.get(part);
      return source ? sourceLink(source, part) : document.createTextNode(part);
    }));
  }
}

// Shows `sources` (the reply's, from the program) under the reply in `article` and links the
// answer's citations of them.
export function showSources(article, sources) {
  article.querySelector('.reply-sources')?.remove();
  if (!Array.isArray(sources) || sources.length === 0) return;
  const byNumber = new Map(sources.map((source) => [`[${source.n}]`, source]));
  const body = article.querySelector('.reply-body');
  if (body) linkCitations(body, byNumber);
  const list = element('ul', 'reply-sources');
  list.setAttribute('aria-label', 'Sources');
  for (const source of sources) {
    const item = element('li');
    item.append(sourceLink(source, sourceLabel(source)));
    list.append(item);
  }
  const tools = article.querySelector('.tool-results');
  if (tools) tools.before(list);
  else article.append(list);
}
