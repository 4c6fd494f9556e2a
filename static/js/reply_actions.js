// The buttons of the conversation's entries beyond Copy: Regenerate and "Save as note" on each
// reply, Edit on each of the student's messages; under a reply, the notes saved from it by hand
// and, when its answer says a note was saved but no save of its turn succeeded, the notice that
// none was, with "Save it now".

import { describeToolResult, setEntryDecorator } from './conversation.js';
import { openNoteForm } from './note_form.js';
import { suggestedFolder, suggestedTitle } from './note_suggest.js';
import { savedNoteItem } from './notes-link.js';
import { refreshNotes } from './notes.js';
import { editMessage } from './redo.js';
import { nameReplyActions } from './reply_names.js';
import { claimsSave } from './save_claims.js';
import * as session from './session.js';
import { askedBefore } from './turn_points.js';
import { element } from './ui.js';

export const NOT_SAVED = 'No note was saved: the model only said so.';

// Sends a message again: `resend(text, {handOver, replace})` (turn.js's sendMessage, guarded).
let resend = () => {};

// `short`: the label where a narrow screen leaves no room for `label` (the name stays `label`).
function button(className, label, title, run, short) {
  const control = element('button', className, short ? undefined : label);
  if (short) {
    control.append(element('span', 'wide-label', label), element('span', 'short-label', short));
    control.setAttribute('aria-label', label);
  }
  control.type = 'button';
  control.title = title;
  control.addEventListener('click', run);
  return control;
}

// Whether a save of the reply's turn succeeded, by the model's tool or by hand.
const savedAny = (entry) => (entry.tools ?? []).some((tool) => savedNoteItem(tool) !== null)
  || (entry.savedNotes ?? []).length > 0;

// The text selected inside the reply's body, or ''.
function selectionIn(article) {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.rangeCount === 0) return '';
  const body = article.querySelector('.reply-body');
  const range = selection.getRangeAt(0);
  if (!body || !body.contains(range.commonAncestorContainer)) return '';
  return selection.toString().trim();
}

function openForm(article, entry, selected = '') {
  const entries = session.active() ? session.entries() : [];
  const at = entries.indexOf(entry);
  const question = askedBefore(entries, at < 0 ? entries.length : at)?.text ?? '';
  const content = selected || entry.markdown || '';
  openNoteForm(article, {
    content, title: suggestedTitle(content), folder: suggestedFolder(entries, question), tags: [],
  }, {
    selected: selected !== '',
    onSaved: (result) => {
      entry.savedNotes = [...(entry.savedNotes ?? []), { text: describeToolResult(result).text }];
      if (session.active() && session.entries().includes(entry)) session.save();
      showNoteLines(article, entry);
      refreshNotes();
    },
  });
}

// Under the reply: the notes saved from it by hand, else the notice of a save only claimed.
function showNoteLines(article, entry) {
  article.querySelector(':scope > .note-lines')?.remove();
  const lines = element('div', 'note-lines');
  const saved = entry.savedNotes ?? [];
  if (saved.length > 0) {
    const list = element('ul', 'tool-results saved-by-hand');
    list.setAttribute('aria-label', 'Notes saved from this reply');
    for (const note of saved) list.append(savedNoteItem({ ok: true, text: note.text }));
    lines.append(list);
  } else if (!entry.streaming && claimsSave(entry.markdown) && !savedAny(entry)) {
    const notice = element('p', 'save-claim');
    notice.append(element('span', 'save-claim-text', NOT_SAVED), ' ',
      button('save-now', 'Save it now', 'Save this reply as a note yourself',
        () => openForm(article, entry)));
    lines.append(notice);
  }
  if (lines.childElementCount === 0) return;
  const form = article.querySelector(':scope > .note-form');
  if (form) form.before(lines);
  else article.append(lines);
}

function decorateReply(article, entry) {
  const bar = article.querySelector('.who');
  bar.querySelectorAll('.reply-action').forEach((control) => control.remove());
  if (entry.streaming) return;
  let selected = '';
  const save = button('reply-action save-note', 'Save as note',
    'Save this reply (or the text selected in it) as a note, without the model',
    () => openForm(article, entry, selected || selectionIn(article)), 'Save');
  // The press itself may clear the selection: it is read as the press begins.
  save.addEventListener('pointerdown', () => { selected = selectionIn(article); });
  save.addEventListener('click', () => { selected = ''; });
  save.disabled = typeof entry.markdown !== 'string' || entry.markdown === '';
  const regenerate = button('reply-action turn-action regenerate', 'Regenerate',
    'Ask again with the same message (a reply before the latest goes on as a new conversation, '
    + 'the old one kept)', () => {
      const entries = session.entries();
      const asked = askedBefore(entries, entries.indexOf(entry));
      if (asked) resend(asked.text, { handOver: true, replace: asked });
    }, '↻');
  const entries = session.active() ? session.entries() : [];
  regenerate.hidden = !entries.includes(entry) || !askedBefore(entries, entries.indexOf(entry));
  bar.append(regenerate, save);
  if (article.isConnected) {
    const replies = [...article.parentElement.querySelectorAll(':scope > .entry.assistant')];
    nameReplyActions(article, replies.indexOf(article) + 1);
  }
  showNoteLines(article, entry);
}

function decorateMessage(article, entry) {
  article.querySelector(':scope > .message-actions')?.remove();
  const actions = element('div', 'message-actions');
  actions.append(button('turn-action edit', 'Edit',
    'Put this message back into the box: sending replaces it and what came after it (an earlier '
    + 'message goes on as a new conversation, the old one kept)', () => editMessage(entry)));
  article.append(actions);
  if (article.isConnected) {
    const messages = [...article.parentElement.querySelectorAll(':scope > .entry.user')];
    actions.firstChild.setAttribute('aria-label', `Edit message ${messages.indexOf(article) + 1}`);
  }
}

// Adds the buttons and lines of `entry`'s drawn article (again, once a reply is complete or its
// turn's tools are known).
export function decorateEntry(article, entry) {
  if (entry.kind === 'reply') decorateReply(article, entry);
  else if (entry.kind === 'user') decorateMessage(article, entry);
}

export function initReplyActions({ send }) {
  resend = send;
  setEntryDecorator(decorateEntry);
}
