// Sending a message again in place of one of the conversation: Regenerate, Edit and Retry.
// From the latest message the program's transcript is cut back (POST
// /api/session/<id>/truncate) and the page's copy follows; from an earlier one the conversation
// goes on as a new one ("… (edited)", through the import route) up to that message, and the old
// one stays in the list as it was.

import * as api from './api.js';
import { failureText } from './outcomes.js';
import { redrawSaved, saveAndShowSize } from './page_flow.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import { editedTitle, isLatestMessage, transcriptIndexOf } from './turn_points.js';
import * as view from './view.js';
import { UNKNOWN_SESSION } from './wire_texts.js';

// The message being edited: {entry, conversationId}, or null.
let editing = null;
let editBar = null;

async function wholeTranscript() {
  const { status, body } = await api.fetchHistory(session.id(), 0);
  if (status === 404) throw new SessionLost();
  if (status !== 200 || !Array.isArray(body.messages)) {
    throw new Error(failureText(status, body));
  }
  return body.messages;
}

async function cutBack(at, keep, messages) {
  if (keep !== null) {
    const { status, body } = await api.truncateSession(session.id(), keep);
    if (status === 404 && body?.error === UNKNOWN_SESSION) throw new SessionLost();
    if (status !== 200) {
      throw new Error(failureText(status, body,
        (code) => `the program did not cut the conversation back (status ${code})`));
    }
  }
  session.cutTo(at, keep ?? messages.length, messages.slice(0, keep ?? messages.length));
}

async function continueAsNew(at, keep, messages) {
  if (keep === null) throw new Error('the program does not hold that message');
  const searching = session.searching();
  const imported = await api.importSession(messages.slice(1, keep), searching);
  if (imported.status !== 200 || typeof imported.body.session_id !== 'string') {
    throw new Error(failureText(imported.status, imported.body,
      (code) => `the conversation could not be continued from there (status ${code})`));
  }
  const title = editedTitle(session.title());
  await session.adopt(imported.body.session_id, session.entries().slice(0, at), { title });
  if (searching) session.setSearching(true);
}

// Takes out `asked` (a user entry of the conversation) and everything after it, so that a
// message sent next takes its place: in this conversation when it is the latest message, else
// in a new one continued from just before it. The conversation is drawn again.
export async function replaceFrom(asked) {
  const at = session.entries().indexOf(asked);
  if (at < 0) return;
  const messages = await wholeTranscript();
  const keep = transcriptIndexOf(messages, session.entries(), at);
  if (isLatestMessage(session.entries(), at)) await cutBack(at, keep, messages);
  else await continueAsNew(at, keep, messages);
  view.clearConversation({ welcome: session.entries().length === 0 });
  redrawSaved();
  saveAndShowSize();
}

function showEditBar(number) {
  editBar ??= (() => {
    const bar = document.createElement('p');
    bar.className = 'edit-bar';
    bar.id = 'edit-bar';
    const text = document.createElement('span');
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'edit-cancel';
    cancel.textContent = 'Cancel';
    cancel.addEventListener('click', () => {
      view.setMessageText('');
      stopEditing();
      view.focusMessage();
    });
    bar.append(text, cancel);
    document.querySelector('.composer-row').before(bar);
    return bar;
  })();
  editBar.firstChild.textContent = `Editing message ${number}: sending replaces it and what `
    + 'came after it.';
  editBar.hidden = false;
}

export function stopEditing() {
  editing = null;
  if (editBar) editBar.hidden = true;
}

// Edit: the message goes back into the box; the next send replaces it.
export function editMessage(entry) {
  const at = session.entries().indexOf(entry);
  if (at < 0) return;
  editing = { entry, conversationId: session.conversationId() };
  const number = session.entries().slice(0, at + 1).filter((kept) => kept?.kind === 'user').length;
  showEditBar(number);
  view.setMessageText(entry.text);
  view.focusMessage();
}

// The message the next send replaces (and stops editing), or undefined.
export function takeEdited() {
  const edited = editing;
  stopEditing();
  if (!edited || edited.conversationId !== session.conversationId()) return undefined;
  return session.entries().includes(edited.entry) ? edited.entry : undefined;
}
