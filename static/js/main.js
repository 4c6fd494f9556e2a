// The study page: one conversation with the program, kept across reloads of the tab.

import * as api from './api.js';
import { UnreachableError } from './api.js';
import { describeToolResult, renderEntry, showTools } from './conversation.js';
import { conversationMarkdown, downloadName, downloadText } from './export.js';
import { loadLibraries } from './libraries.js';
import { initNotes, refreshNotes } from './notes.js';
import { freshState, loadState, saveState } from './store.js';
import { codePointLength, formatCount } from './ui.js';

// The model the program asks its model server for.
const MODEL_NAME = 'nvidia/nemotron-3-nano-4b';
// Part of the program's error text when nothing answers on the model server's address.
const MODEL_DOWN = 'cannot reach the model server';
const SESSION_LOST = 'The program no longer knows this conversation (it has probably been '
  + 'restarted), so a new one has been started.';

class SessionLost extends Error {}

const byId = (id) => document.getElementById(id);
const view = {
  conversation: byId('conversation'), welcome: byId('welcome'), meter: byId('meter'),
  banner: byId('model-banner'), status: byId('status'), elapsed: byId('elapsed'),
  composer: byId('composer'), message: byId('message'), send: byId('send'),
  loadContext: byId('load-context'), download: byId('download'),
  newConversation: byId('new-conversation'), stopWaiting: byId('stop-waiting'),
};
// How long a reloaded page waits for the reply to a turn that was running when it reloaded.
const RELOAD_WAIT_MS = 15 * 60 * 1000;
const POLL_MS = 2000;

let state = null;
let busy = false;
let storageWarned = false;
let ticker = null;

function persist() {
  if (saveState(state) || storageWarned) return;
  storageWarned = true;
  view.conversation.append(renderEntry({ kind: 'notice', tone: 'warning',
    text: 'The browser has no room left to keep this conversation: a reload would lose part '
      + 'of it. "Download as Markdown" saves all of it.' }));
}

function updateMeter() {
  view.meter.textContent = state
    ? `${formatCount(state.contentSize)} characters in this conversation` : '';
}

function formatElapsed(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, '0')} s`;
}

// While busy, nothing that adds to the transcript can start; a running turn also shows how long
// it has been waiting, since a model on a CPU can take minutes.
function setBusy(value, { turn = false } = {}) {
  busy = value;
  for (const control of [view.send, view.loadContext, view.newConversation,
    ...view.conversation.querySelectorAll('button.retry')]) {
    control.disabled = value;
  }
  clearInterval(ticker);
  view.status.classList.toggle('running', value && turn);
  if (value && turn) {
    const started = Date.now();
    const tick = () => {
      view.elapsed.textContent = formatElapsed(Math.floor((Date.now() - started) / 1000));
    };
    tick();
    ticker = setInterval(tick, 1000);
  }
}

function draw(entry) {
  const article = renderEntry(entry, { onRetry: (text) => guarded(() => sendMessage(text)) });
  article.querySelectorAll('button.retry').forEach((button) => { button.disabled = busy; });
  view.conversation.append(article);
  view.welcome.hidden = true;
  return article;
}

function append(entry) {
  state.entries.push(entry);
  const article = draw(entry);
  persist();
  return article;
}

// Reads the transcript entries the page has not accounted for yet and adds them to the size.
async function catchUp() {
  const { status, body } = await api.fetchHistory(state.sessionId, state.transcriptLength);
  if (status === 404) throw new SessionLost();
  const messages = status === 200 && Array.isArray(body.messages) ? body.messages : [];
  state.transcriptLength += messages.length;
  for (const message of messages) {
    if (typeof message.content === 'string') state.contentSize += codePointLength(message.content);
  }
  return messages;
}

// The results of the tools that the latest turn ran: the tool entries after its user message.
function toolResults(messages) {
  let start = 0;
  messages.forEach((message, index) => { if (message.role === 'user') start = index + 1; });
  return messages.slice(start).filter((m) => m.role === 'tool')
    .map((m) => describeToolResult(m.content));
}

async function startSession(notice) {
  const { status, body } = await api.createSession();
  if (status !== 200 || typeof body.session_id !== 'string') {
    throw new Error(`a new conversation could not be started (status ${status})`);
  }
  state = freshState(body.session_id);
  view.conversation.replaceChildren();
  view.welcome.hidden = false;
  await catchUp();
  if (notice) append({ kind: 'notice', tone: 'warning', text: notice });
  updateMeter();
  persist();
}

async function ensureSession() {
  if (!state) await startSession();
}

async function restore(saved) {
  state = saved;
  await loadLibraries();
  view.conversation.setAttribute('aria-busy', 'true');
  try {
    for (const entry of state.entries) draw(entry);
  } finally {
    view.conversation.removeAttribute('aria-busy');
  }
  updateMeter();
  const replied = drawMissedReplies(await catchUp());
  if (!replied && state.entries.at(-1)?.kind === 'user') guarded(awaitRunningTurn);
}

// Replies that reached the transcript while the tab was reloading are shown from their Markdown
// as plain text: the page gets rendered HTML only as the answer to its own request. Returns
// whether there was one.
function drawMissedReplies(messages) {
  let drawn = false;
  for (const message of messages) {
    const final = message.role === 'assistant' && !message.tool_calls;
    if (final && typeof message.content === 'string') {
      append({ kind: 'reply', markdown: message.content, html: '', tools: toolResults(messages) });
      drawn = true;
    }
  }
  updateMeter();
  persist();
  return drawn;
}

// The tab was reloaded while a turn ran, so the reply will only show up in the transcript. A
// turn that failed meanwhile leaves nothing to wait for, hence the way out.
async function awaitRunningTurn() {
  let stopped = false;
  const stop = () => { stopped = true; };
  view.stopWaiting.hidden = false;
  view.stopWaiting.addEventListener('click', stop, { once: true });
  setBusy(true, { turn: true });
  try {
    for (let waited = 0; waited < RELOAD_WAIT_MS && !stopped; waited += POLL_MS) {
      await new Promise((resolve) => { setTimeout(resolve, POLL_MS); });
      if (stopped || drawMissedReplies(await catchUp())) break;
    }
  } finally {
    view.stopWaiting.removeEventListener('click', stop);
    view.stopWaiting.hidden = true;
    setBusy(false);
  }
}

// A long reply is read from its top, so that is what comes into view.
function showReplyStart(article) {
  article.scrollIntoView({ block: 'start' });
}

async function sendMessage(text) {
  const message = text.trim();
  if (busy || message === '') return;
  setBusy(true, { turn: true });
  try {
    await ensureSession();
    const before = view.message.value;
    append({ kind: 'user', text: message }).scrollIntoView({ block: 'end' });
    let reply;
    try {
      reply = await api.sendChat(state.sessionId, message);
    } catch (error) {
      if (!(error instanceof UnreachableError)) throw error;
      append({ kind: 'error', text: error.message, retryText: message, tools: [] })
        .scrollIntoView({ block: 'nearest' });
      return;
    }
    const { status, body } = reply;
    if (status === 404) {
      await startSession(`${SESSION_LOST} Your message is back in the message box.`);
      if (view.message.value === before) view.message.value = message;
      return;
    }
    await loadLibraries();
    let entry;
    if (status === 200) {
      entry = { kind: 'reply', markdown: body.response ?? null, html: body.response_html ?? '' };
      view.banner.hidden = true;
    } else {
      const error = typeof body.error === 'string' ? body.error
        : `The program answered with status ${status}.`;
      entry = { kind: 'error', text: error, retryText: status === 400 ? undefined : message };
      if (error.includes(MODEL_DOWN)) view.banner.hidden = false;
    }
    entry.tools = [];
    const article = append(entry);
    if (status === 200) showReplyStart(article);
    else article.scrollIntoView({ block: 'nearest' });
    entry.tools = toolResults(await catchUp());
    showTools(article, entry.tools);
    if (entry.tools.some((tool) => tool.ok)) refreshNotes();
    if (status === 200 && Number.isInteger(body.content_size)) {
      state.contentSize = body.content_size;
    }
    updateMeter();
    persist();
  } finally {
    setBusy(false);
  }
}

async function loadContextFiles() {
  if (busy) return;
  setBusy(true);
  try {
    await ensureSession();
    const { status, body } = await api.loadContext(state.sessionId);
    if (status === 404) throw new SessionLost();
    if (status !== 200) {
      append({ kind: 'error', text: body.error ?? `The program answered with status ${status}.` });
      return;
    }
    append({ kind: 'notice', tone: body.loaded ? 'info' : 'warning', text: String(body.message) });
    if (body.loaded) await catchUp();
    updateMeter();
    persist();
  } finally {
    setBusy(false);
  }
}

async function downloadConversation() {
  await ensureSession();
  const { status, body } = await api.fetchHistory(state.sessionId, 0);
  if (status === 404) throw new SessionLost();
  downloadText(conversationMarkdown(body.messages ?? []), downloadName());
}

// Runs a user action; a lost session starts a new one, and other failures show in the
// conversation instead of vanishing into the console.
async function guarded(action) {
  try {
    await action();
  } catch (error) {
    if (error instanceof SessionLost) {
      await guarded(() => startSession(SESSION_LOST));
      return;
    }
    const text = error instanceof UnreachableError ? error.message
      : `Something went wrong in the page: ${error.message}`;
    const entry = { kind: 'error', text };
    if (state) append(entry);
    else draw(entry);
  }
}

function submit() {
  const text = view.message.value;
  guarded(async () => {
    if (busy || text.trim() === '') return;
    view.message.value = '';
    fitMessageBox();
    try {
      await sendMessage(text);
    } catch (error) {
      // Not sent: the text goes back into the box, unless something new was typed meanwhile.
      if (view.message.value === '') view.message.value = text;
      throw error;
    }
  });
}

function fitMessageBox() {
  view.message.style.height = 'auto';
  const height = Math.min(view.message.scrollHeight + 2, window.innerHeight * 0.4);
  view.message.style.height = `${height}px`;
}

view.composer.addEventListener('submit', (event) => {
  event.preventDefault();
  submit();
});
view.message.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    submit();
  }
});
view.message.addEventListener('input', fitMessageBox);
view.loadContext.addEventListener('click', () => guarded(loadContextFiles));
view.download.addEventListener('click', () => guarded(downloadConversation));
view.newConversation.addEventListener('click', () => guarded(async () => {
  if (busy) return;
  await startSession();
  view.message.focus();
}));

byId('model-name').textContent = MODEL_NAME;
initNotes();
loadLibraries();
const saved = loadState();
guarded(() => (saved ? restore(saved) : startSession())).finally(() => {
  document.body.dataset.ready = 'true';
});
view.message.focus();
