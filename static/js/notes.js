// The notes panel: the knowledge base's notes by folder, a search that filters as one types, and
// one note shown rendered. The program does the reading, searching and rendering; the note's
// HTML goes through the same checks as a reply's.

import * as api from './api.js';
import { failureText } from './outcomes.js';
import { renderReplyHtml } from './reply.js';
import { copyButton, element } from './ui.js';

const SEARCH_DELAY_MS = 150;
// The tags drawn under a note's title; the rest are counted ("+5").
const SHOWN_TAGS = 4;
const TOP_LEVEL = 'Top level';

const byId = (id) => document.getElementById(id);
let view = null;
let knowledgeBase = null;
let listRequest = 0;
let listAbort = null;
let shownPath = null;
let searchTimer = null;

const isOpen = () => !view.panel.hidden;
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

function setStatus(text, tone = '') {
  view.status.textContent = text;
  view.status.className = `notes-status ${tone}`;
}

// "Physics/newtons-laws.md" for a path the note tool reported as absolute; null when it lies
// outside the knowledge base the program lists.
function relativeToKnowledgeBase(absolute) {
  if (!knowledgeBase || !absolute.startsWith(`${knowledgeBase}/`)) return null;
  return absolute.slice(knowledgeBase.length + 1);
}

function noteItem(note) {
  const button = element('button', 'note-item');
  button.type = 'button';
  button.dataset.path = note.path;
  button.append(element('span', 'note-title', note.title || note.file.replace(/\.md$/, '')));
  const meta = element('span', 'note-meta');
  meta.append(element('time', 'note-date', note.date));
  const tags = note.tags ?? [];
  for (const tag of tags.slice(0, SHOWN_TAGS)) meta.append(element('span', 'note-tag', tag));
  if (tags.length > SHOWN_TAGS) {
    const more = element('span', 'note-tag note-tag-more', `+${tags.length - SHOWN_TAGS}`);
    more.title = tags.slice(SHOWN_TAGS).join(', ');
    meta.append(more);
  }
  button.append(meta);
  if (note.snippet) button.append(element('span', 'note-snippet', note.snippet));
  button.addEventListener('click', () => showNote(note.path));
  const item = element('li');
  item.append(button);
  return item;
}

// Folders in alphabetical order, the top level first; notes newest first, as listed.
function drawList(notes, query) {
  const folders = new Map();
  for (const note of notes) {
    if (!folders.has(note.folder)) folders.set(note.folder, []);
    folders.get(note.folder).push(note);
  }
  const names = [...folders.keys()].sort((a, b) => (a === '' ? -1 : b === '' ? 1
    : a.localeCompare(b, undefined, { sensitivity: 'base' })));
  view.list.replaceChildren(...names.map((name) => {
    const group = element('section', 'notes-folder');
    group.append(element('h3', 'notes-folder-name', name || TOP_LEVEL));
    const list = element('ul', 'notes-items');
    list.append(...folders.get(name).map(noteItem));
    group.append(list);
    return group;
  }));
  if (notes.length > 0) {
    setStatus(query ? `${plural(notes.length, 'note')} found` : plural(notes.length, 'note'));
  } else {
    setStatus(query ? `No note contains “${query}”.`
      : 'No notes yet. Ask the assistant to “save this as a note” and it appears here.');
  }
}

// Reads the list again (for the current search); a request still running is cancelled, so the
// program stops searching for what was typed before, and only the latest answer is drawn.
export async function refreshNotes() {
  if (!view || !isOpen()) return;
  const request = ++listRequest;
  const query = view.search.value.trim();
  listAbort?.abort();
  listAbort = new AbortController();
  let reply;
  try {
    reply = await api.listNotes(query, { signal: listAbort.signal });
  } catch (error) {
    if (request === listRequest) setStatus(error.message, 'error');
    return;
  }
  if (request !== listRequest) return;
  listAbort = null;
  if (reply.status !== 200 || !Array.isArray(reply.body.notes)) {
    setStatus(failureText(reply.status, reply.body,
      (status) => `The notes could not be listed (status ${status}).`), 'error');
    return;
  }
  knowledgeBase = reply.body.knowledge_base ?? null;
  drawList(reply.body.notes, query);
  if (reply.body.incomplete) {
    setStatus(`${view.status.textContent} (the knowledge base took too long to read: not all `
      + 'notes are shown)', 'error');
  }
}

function showList() {
  shownPath = null;
  view.note.hidden = true;
  view.listView.hidden = false;
}

// "Ask about this note" (ask_note.js takes the event): a conversation whose context is the note.
function askButton(path) {
  const button = element('button', 'ask-note', 'Ask about this note');
  button.type = 'button';
  button.title = 'Load this note into a conversation, as a context file is, to ask about it';
  button.addEventListener('click', () => button.dispatchEvent(new CustomEvent('ask-about-note',
    { bubbles: true, detail: { path, button } })));
  return button;
}

async function showNote(path) {
  shownPath = path;
  view.listView.hidden = true;
  view.note.hidden = false;
  view.path.textContent = path;
  view.copy.replaceChildren();
  view.body.replaceChildren(element('p', 'notes-status', 'Opening the note…'));
  view.back.focus();
  let reply;
  try {
    reply = await api.fetchNote(path);
  } catch (error) {
    reply = { status: 0, body: { error: error.message } };
  }
  if (shownPath !== path) return;
  if (reply.status !== 200) {
    view.body.replaceChildren(element('p', 'notes-status error',
      failureText(reply.status, reply.body,
        (status) => `The note could not be opened (status ${status}).`)));
    return;
  }
  view.copy.append(copyButton(() => reply.body.markdown, 'Copy Markdown',
    'Copy this note as Markdown'), askButton(path));
  // Code and maths are typeset in the background, as in a reply.
  const { body, typeset } = renderReplyHtml(reply.body.html);
  view.body.replaceChildren(body);
  view.body.dataset.typeset = 'pending';
  typeset.then(() => { view.body.dataset.typeset = 'done'; });
  view.note.scrollTop = 0;
}

function setOpen(open) {
  view.panel.hidden = !open;
  view.toggle.setAttribute('aria-expanded', String(open));
  document.body.classList.toggle('notes-open', open);
}

export async function openNotes() {
  if (!isOpen()) {
    setOpen(true);
    if (view.note.hidden) view.search.focus();
  }
  await refreshNotes();
}

function closeNotes() {
  setOpen(false);
  view.toggle.focus();
}

// A "Saved: <path>" link was followed: the panel opens on that note.
async function openSavedNote(absolute) {
  await openNotes();
  const path = relativeToKnowledgeBase(absolute);
  if (path) {
    await showNote(path);
  } else {
    showList();
    setStatus(`${absolute} is not in the knowledge base.`, 'error');
  }
}

export function initNotes() {
  view = {
    panel: byId('notes-panel'), toggle: byId('notes-toggle'), close: byId('notes-close'),
    listView: byId('notes-list-view'), search: byId('notes-search'), status: byId('notes-status'),
    list: byId('notes-list'), note: byId('note-view'), back: byId('note-back'),
    copy: byId('note-copy'), path: byId('note-path'), body: byId('note-body'),
  };
  view.toggle.addEventListener('click', () => (isOpen() ? closeNotes() : openNotes()));
  view.close.addEventListener('click', closeNotes);
  view.back.addEventListener('click', () => {
    showList();
    view.search.focus();
    refreshNotes();
  });
  view.search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refreshNotes, SEARCH_DELAY_MS);
  });
  view.panel.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || (event.target === view.search && view.search.value)) return;
    event.preventDefault();
    if (!view.note.hidden) view.back.click();
    else closeNotes();
  });
  document.addEventListener('open-note', (event) => { openSavedNote(event.detail.path); });
}
