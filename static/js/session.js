// The conversation the page holds with the program: its session id, how much of the transcript
// the page has accounted for, the conversation's size and the entries drawn, kept in
// sessionStorage (store.js) so that a reload of the tab brings them back, and in the browser's
// IndexedDB (library.js) with its transcript, so that it can be reopened after a restart.

import * as api from './api.js';
import { describeToolResult } from './conversation.js';
import { replyEntry } from './entries.js';
import * as library from './library.js';
import { failureText } from './outcomes.js';
import { freshState, loadState, saveState } from './store.js';
import { codePointLength } from './ui.js';
import { CONTEXT_INTRO } from './wire_texts.js';

// The program answered 404: it no longer knows the session.
export class SessionLost extends Error {}

const CURRENT_KEY = 'study-assistant.current';
const TITLE_LENGTH = 80;

let state = null;
let storageWarned = false;
let onKeepFailure = () => {};
let keepFailure = null;

export const active = () => state !== null;
export const id = () => state.sessionId;
export const entries = () => state.entries;
export const contentSize = () => (state ? state.contentSize : null);
export const lastEntry = () => state?.entries.at(-1);
export const transcriptLength = () => state.transcriptLength;

export const conversationId = () => state?.conversationId;
// Whether the conversation searches the context folder for each question (context_load.js).
export const searching = () => state?.searching === true;
export function setSearching(on) {
  state.searching = on;
}
// Whether the transcript holds a context load (its files can be dropped).
export const holdsContext = () => state?.holdsContext === true;

// `callback(error)` runs the first time the browser refuses to keep the conversation in
// IndexedDB (none there, storage full): the conversation goes on, but a restart would lose it.
export function whenKeepingFails(callback) {
  onKeepFailure = callback;
}

function keepingFailed(error) {
  if (keepFailure) return;
  keepFailure = error ?? new Error('the browser refused');
  onKeepFailure(keepFailure);
}

// Why the browser refused to keep the conversation, or null while it keeps it.
export const keepingFailure = () => keepFailure;

// The title in the list: the first question, cut short.
function titleOf(entries) {
  const first = entries.find((entry) => entry.kind === 'user')?.text ?? 'No question yet';
  const line = first.replace(/\s+/g, ' ').trim();
  return line.length > TITLE_LENGTH ? `${line.slice(0, TITLE_LENGTH - 1)}…` : line;
}

// Mirrors the state into IndexedDB once there is something to list: a question, or a loaded
// context.
function keep() {
  if (!state.entries.some((entry) => entry.kind === 'user') && state.transcriptLength <= 1) return;
  const now = Date.now();
  library.saveConversation({
    id: state.conversationId, sessionId: state.sessionId, title: title(),
    created: state.created ?? now, updated: now, size: state.contentSize,
    entries: state.entries, transcriptLength: state.transcriptLength,
    contentSize: state.contentSize, searching: state.searching === true,
    holdsContext: state.holdsContext === true,
  }).catch(keepingFailed);
}

function remember() {
  try {
    sessionStorage.setItem(CURRENT_KEY, state.conversationId);
  } catch {
    // Without it a reload falls back to the full record in sessionStorage, or a new conversation.
  }
}

// The state saved before the tab was reloaded, taken up again: from sessionStorage, or from
// IndexedDB when sessionStorage had no room for it. Resolves to false when there is none.
export async function resumeSaved() {
  state = loadState();
  if (state === null) {
    const current = sessionStorage.getItem(CURRENT_KEY);
    if (current) state = await library.loadConversation(current).catch(() => undefined) ?? null;
  }
  if (state === null) return false;
  state.conversationId ??= crypto.randomUUID();
  remember();
  return true;
}

// Saves the state. Returns false the first time the browser refuses (storage full), so the
// caller can say once that a reload would lose part of the conversation.
export function save() {
  keep();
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
  const from = state.transcriptLength;
  const { status, body } = await api.fetchHistory(state.sessionId, from);
  if (status === 404) throw new SessionLost();
  const messages = status === 200 && Array.isArray(body.messages) ? body.messages : [];
  state.transcriptLength += messages.length;
  // The system prompt is the program's own: an imported session starts with it again.
  const kept = from === 0 ? messages.slice(1) : messages;
  if (kept.length > 0) {
    library.appendTranscript(state.conversationId, Math.max(from, 1), kept).catch(keepingFailed);
  }
  for (const message of messages) {
    if (typeof message.content === 'string') state.contentSize += codePointLength(message.content);
    if (message.role === 'user' && message.content?.startsWith?.(CONTEXT_INTRO)) {
      state.holdsContext = true;
    }
  }
  return messages;
}

// Starts a new session on the program and accounts for the transcript it starts with.
export async function start() {
  const { status, body } = await api.createSession();
  if (status !== 200 || typeof body.session_id !== 'string') {
    throw new Error(`a new conversation could not be started (status ${status})`);
  }
  state = { ...freshState(body.session_id), conversationId: crypto.randomUUID(),
    created: Date.now() };
  remember();
  await catchUp();
}

// Continues in the session `sessionId` (made by the import route), keeping `entries` drawn;
// `title` names it in the list in place of its first question.
export async function adopt(sessionId, keptEntries, { title } = {}) {
  state = { ...freshState(sessionId), conversationId: crypto.randomUUID(), created: Date.now() };
  state.entries = keptEntries;
  if (title !== undefined) state.title = title;
  remember();
  await catchUp();
}

// The final replies among `messages` (the transcript entries read from index `from` on), each
// with the results of the tools its turn ran and the HTML the program renders for it, as the
// chat route would have answered them. A reply the program could not render shows as text.
export async function repliesIn(messages, from) {
  const replies = [];
  let tools = [];
  messages.forEach((message, offset) => {
    if (message.role === 'user') tools = [];
    if (message.role === 'tool') tools.push(describeToolResult(message.content));
    if (message.role === 'assistant' && !message.tool_calls) {
      const markdown = typeof message.content === 'string' ? message.content : null;
      replies.push({ index: from + offset, markdown, tools });
      tools = [];
    }
  });
  if (replies.length === 0) return [];
  const { status, body } = await api.fetchRendered(state.sessionId, from);
  if (status === 404) throw new SessionLost();
  const rendered = new Map((status === 200 && Array.isArray(body.replies) ? body.replies : [])
    .map((reply) => [reply.index, reply]));
  return replies.map(({ index, markdown, tools: ran }) => {
    const reply = rendered.get(index);
    const entry = replyEntry({ markdown, html: reply?.html ?? '', tools: ran });
    if (Array.isArray(reply?.code_languages)) entry.codeLanguages = reply.code_languages;
    if (Array.isArray(reply?.sources)) entry.sources = reply.sources;
    if (typeof reply?.finish_reason === 'string') entry.finishReason = reply.finish_reason;
    if (typeof reply?.tokens_per_second === 'number') {
      entry.tokensPerSecond = reply.tokens_per_second;
    }
    return entry;
  });
}

// Reads what was missed since the page last looked: returns the final replies in it (see
// repliesIn) and the new transcript entries.
export async function catchUpReplies() {
  const from = state.transcriptLength;
  const messages = await catchUp();
  return { replies: await repliesIn(messages, from), messages };
}

// Inserts `entry` before `before` in the entries and saves.
export function recordBefore(entry, before) {
  const at = state.entries.indexOf(before);
  state.entries.splice(at < 0 ? state.entries.length : at, 0, entry);
  return save();
}

// A new session on the program holding the kept transcript of conversation `id`, which the page
// accounts for as `transcriptLength` entries (made through the import route); resolves to its
// id. Throws when the program cannot take it up.
async function importKept(id, transcriptLength, search) {
  const messages = await library.loadTranscript(id);
  if (messages.length + 1 !== transcriptLength) {
    throw new Error('part of its transcript was not kept, so the program cannot take it up');
  }
  const reply = await api.importSession(messages, search);
  if (reply.status === 413) {
    throw new Error('it is larger than the program takes in one request, so only a new '
      + 'conversation can go on from it ("Download as Markdown" saves it)');
  }
  if (reply.status !== 200 || typeof reply.body.session_id !== 'string') {
    throw new Error(failureText(reply.status, reply.body,
      (status) => `the program answered with status ${status}`));
  }
  return reply.body.session_id;
}

// Whether the program still knows the current session.
export async function known() {
  const { status } = await api.fetchTurn(state.sessionId);
  return status !== 404;
}

// The program no longer knows the current session (it was restarted): the conversation goes on
// in a new session holding the same transcript, as when it is reopened from the list. Throws
// when the program cannot take it up.
export async function handOver() {
  state.sessionId = await importKept(state.conversationId, state.transcriptLength, searching());
  save();
}

// The title the list shows for the current conversation.
export const title = () => state.title ?? titleOf(state.entries);

// The program kept the first `keep` transcript entries (`kept`, as the history route gave them):
// the page keeps its entries before index `at`, and its size and kept transcript follow.
export function cutTo(at, keep, kept) {
  state.entries.splice(at);
  state.transcriptLength = keep;
  state.contentSize = kept.reduce((size, message) => size
    + (typeof message.content === 'string' ? codePointLength(message.content) : 0), 0);
  library.replaceTranscript(state.conversationId, kept.slice(1)).catch(keepingFailed);
  save();
}

// Takes the latest entry out again (a message the program never got) and saves.
export function forgetLast(entry) {
  if (state.entries.at(-1) === entry) state.entries.pop();
  save();
}

// Takes up the kept conversation `id` in place of the current one. When the program no longer
// knows its session (it was restarted), a new session with the same transcript is made through
// the import route. Resolves to true when that happened; throws when it cannot be taken up.
export async function reopen(id) {
  const kept = await library.loadConversation(id);
  if (!kept) throw new Error('this conversation is no longer kept in the browser');
  const { status } = await api.fetchHistory(kept.sessionId, kept.transcriptLength);
  let imported = false;
  if (status === 404) {
    kept.sessionId = await importKept(id, kept.transcriptLength, kept.searching === true);
    imported = true;
  }
  state = { ...kept, conversationId: id };
  remember();
  save();
  return imported;
}

// The results of the tools that the latest turn ran: the tool entries after its user message.
export function toolResults(messages) {
  let first = 0;
  messages.forEach((message, index) => { if (message.role === 'user') first = index + 1; });
  return messages.slice(first).filter((m) => m.role === 'tool')
    .map((m) => describeToolResult(m.content));
}
