// The conversations panel: every conversation the browser keeps (library.js), newest first, with
// its title (the first question), date and size. A click reopens one; deleting asks first. The
// search box keeps those whose title or messages hold what is typed (chats_search.js), each
// with a snippet.

import { ChatsIndex, searchConversations } from './chats_search.js';
import * as library from './library.js';
import { newConversation } from './new_conversation.js';
import * as session from './session.js';
import { reopenConversation } from './take_up.js';
import { forgetAll as forgetTypesetAnswers } from './typeset_cache.js';
import { element, formatCount } from './ui.js';

const byId = (id) => document.getElementById(id);
let view = null;
let listRequest = 0;
// The list as last read, and the searchable form of its conversations (a promise, made again
// after the list changed: only the conversations changed since are read again).
let summaries = [];
let indexed = null;
const chats = new ChatsIndex({
  loadAll: () => library.allConversations(), loadOne: (id) => library.loadConversation(id),
});
const searchable = () => {
  indexed ??= chats.update(summaries).catch(() => new Map());
  return indexed;
};

const isOpen = () => !view.panel.hidden;
// An error's own words, without the full stop the page's sentence adds.
const reason = (error) => (error.message || error.name || String(error)).replace(/\.$/, '');
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function setStatus(text, tone = '') {
  view.status.textContent = text;
  view.status.className = `conversations-status ${tone}`;
}

// Replaces the item's controls by the question whether to delete it.
function askToDelete(item, summary) {
  const ask = element('div', 'conversation-confirm');
  ask.setAttribute('role', 'group');
  ask.setAttribute('aria-label', `Delete “${summary.title}”?`);
  ask.append(element('span', 'conversation-confirm-text', 'Delete this conversation?'));
  const yes = element('button', 'danger', 'Delete');
  yes.type = 'button';
  const no = element('button', '', 'Keep');
  no.type = 'button';
  ask.append(yes, no);
  const controls = item.querySelector('.conversation-row');
  controls.hidden = true;
  item.append(ask);
  no.addEventListener('click', () => {
    ask.remove();
    controls.hidden = false;
    controls.querySelector('.conversation-delete').focus();
  });
  yes.addEventListener('click', async () => {
    const current = summary.id === session.conversationId();
    try {
      await library.deleteConversation(summary.id);
      await forgetTypesetAnswers();
    } catch (error) {
      setStatus(`The conversation could not be deleted: ${error.message}`, 'error');
      return;
    }
    if (current) await newConversation();
    await refreshConversations();
    view.list.focus();
  });
  yes.focus();
}

function snippetLine({ before, match, after }) {
  const line = element('span', 'conversation-snippet');
  line.append(before, element('mark', '', match), after);
  return line;
}

function conversationItem({ summary, snippet }) {
  const item = element('li', 'conversation-entry');
  item.dataset.id = summary.id;
  const row = element('div', 'conversation-row');
  const open = element('button', 'conversation-item');
  open.type = 'button';
  if (summary.id === session.conversationId()) open.setAttribute('aria-current', 'true');
  open.append(element('span', 'conversation-title', summary.title));
  const meta = element('span', 'conversation-meta');
  const date = element('time', 'conversation-date', dateFormat.format(summary.updated));
  date.dateTime = new Date(summary.updated).toISOString();
  meta.append(date, element('span', 'conversation-size',
    `${formatCount(summary.size ?? 0)} characters`));
  open.append(meta);
  if (snippet) open.append(snippetLine(snippet));
  open.addEventListener('click', async () => {
    if (window.matchMedia('(max-width: 60rem)').matches) setOpen(false);
    await reopenConversation(summary.id);
    refreshConversations();
  });
  const remove = element('button', 'conversation-delete', '✕');
  remove.type = 'button';
  remove.setAttribute('aria-label', `Delete “${summary.title}”`);
  remove.title = 'Delete this conversation';
  remove.addEventListener('click', () => askToDelete(item, summary));
  row.append(open, remove);
  item.append(row);
  return item;
}

// Draws the list as last read, or the conversations in it that match the search box.
async function drawList() {
  const request = ++listRequest;
  const query = view.search.value.trim();
  let found = summaries.map((summary) => ({ summary, snippet: null }));
  if (query !== '') {
    const items = await searchable();
    if (request !== listRequest) return;
    found = searchConversations(items, summaries, query);
  }
  view.list.replaceChildren(...found.map(conversationItem));
  if (query !== '') {
    setStatus(found.length > 0 ? `${found.length} of ${summaries.length} conversations`
      : `No conversation contains “${query}”.`);
    return;
  }
  const failure = session.keepingFailure();
  if (failure) {
    setStatus(`The browser refused to keep this conversation (${reason(failure)}).`,
      'error');
  } else {
    setStatus(summaries.length > 0 ? ''
      : 'No conversations yet. Each one you start is kept here, in this browser.');
  }
}

// Reads the list again; only the answer to the latest read is drawn. The search's form of the
// conversations is brought up to date meanwhile, so that typing finds them at once.
export async function refreshConversations() {
  if (!view || !isOpen()) return;
  const request = ++listRequest;
  let listed;
  try {
    listed = await library.listConversations();
  } catch (error) {
    if (request !== listRequest) return;
    view.list.replaceChildren();
    setStatus(`The browser does not keep conversations here (${reason(error)}).`,
      'error');
    return;
  }
  if (request !== listRequest) return;
  summaries = listed;
  indexed = null;
  await drawList();
  searchable();
}

function setOpen(open) {
  view.panel.hidden = !open;
  view.toggle.setAttribute('aria-expanded', String(open));
  document.body.classList.toggle('conversations-open', open);
}

async function openPanel() {
  setOpen(true);
  await refreshConversations();
  (view.list.querySelector('[aria-current]') ?? view.close).focus();
}

function closePanel() {
  setOpen(false);
  view.toggle.focus();
}

export function initConversations() {
  view = {
    panel: byId('conversations-panel'), toggle: byId('conversations-toggle'),
    close: byId('conversations-close'), status: byId('conversations-status'),
    list: byId('conversations-list'), search: byId('conversations-search'),
  };
  view.search.addEventListener('input', () => { drawList(); });
  view.toggle.addEventListener('click', () => (isOpen() ? closePanel() : openPanel()));
  view.close.addEventListener('click', closePanel);
  view.panel.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || (event.target === view.search && view.search.value)) return;
    event.preventDefault();
    closePanel();
  });
  document.addEventListener(library.CHANGED_EVENT, () => { refreshConversations(); });
}
