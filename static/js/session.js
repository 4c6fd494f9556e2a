// The conversation the page holds with the program: its session id, how much of the transcript
// the page has accounted for, the conversation's size and the entries drawn, kept in
// sessionStorage (store.js) so that a reload of the tab brings them back.

import * as api from './api.js';
import { describeToolResult } from './conversation.js';
import { freshState, loadState, saveState } from './store.js';
import { codePointLength } from './ui.js';

// The program answered 404: it no longer knows the session.
export class SessionLost extends Error {}

let state = null;
let storageWarned = false;

export const active = () => state !== null;
export const id = () => state.sessionId;
export const entries = () => state.entries;
export const contentSize = () => (state ? state.contentSize : null);
export const lastEntry = () => state?.entries.at(-1);

// The state saved before the tab was reloaded, taken up again; false when there is none.
export function resumeSaved() {
  state = loadState();
  return state !== null;
}

// Saves the state. Returns false the first time the browser refuses (storage full), so the
// caller can say once that a reload would lose part of the conversation.
export function save() {
  if (saveState(state) || storageWarned) return true;
  storageWarned = true;
  return false;
}

// Adds an entry and saves; returns what save() returns.
export function record(entry) {
  state.entries.push(entry);
  return save();
}

// Whether the page went away (a reload) while a streamed turn ran, which ends the turn as Stop
// does; saved at once, since the page is going.
export const interrupted = () => state?.interrupted === true;
export function setInterrupted(value) {
  if (!state) return;
  if (value) state.interrupted = true;
  else delete state.interrupted;
  save();
}

export function setContentSize(size) {
  state.contentSize = size;
}

// Reads the transcript entries the page has not accounted for yet and adds them to the size.
// Throws SessionLost on a 404.
export async function catchUp() {
  const { status, body } = await api.fetchHistory(state.sessionId, state.transcriptLength);
  if (status === 404) throw new SessionLost();
  const messages = status === 200 && Array.isArray(body.messages) ? body.messages : [];
  state.transcriptLength += messages.length;
  for (const message of messages) {
    if (typeof message.content === 'string') state.contentSize += codePointLength(message.content);
  }
  return messages;
}

// Starts a new session on the program and accounts for the transcript it starts with.
export async function start() {
  const { status, body } = await api.createSession();
  if (status !== 200 || typeof body.session_id !== 'string') {
    throw new Error(`a new conversation could not be started (status ${status})`);
  }
  state = freshState(body.session_id);
  await catchUp();
}

// Continues in the session `sessionId` (made by the import route), keeping `entries` drawn.
export async function adopt(sessionId, keptEntries) {
  state = freshState(sessionId);
  state.entries = keptEntries;
  await catchUp();
}

// The results of the tools that the latest turn ran: the tool entries after its user message.
export function toolResults(messages) {
  let first = 0;
  messages.forEach((message, index) => { if (message.role === 'user') first = index + 1; });
  return messages.slice(first).filter((m) => m.role === 'tool')
    .map((m) => describeToolResult(m.content));
}
