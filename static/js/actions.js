// What the user's controls do: send a message, retry, load the context, download, start a new
// conversation, and take the conversation up again after a reload. Each action runs through
// guarded(), the page's one error policy.

import * as api from './api.js';
import { TimedOutError, UnreachableError } from './api.js';
import { conversationMarkdown, downloadName, downloadText } from './export.js';
import {
  SESSION_LOST, contextNotice, failedTurnEntry, failureText, isModelDown,
} from './outcomes.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import { learnUsage } from './model_status.js';
import { refreshNotes } from './notes.js';
import { splitReasoning } from './reasoning.js';
import { streamChat } from './stream.js';
import { StreamedReply } from './streamed_reply.js';
import { askBeforeLoading, loadWarning } from './context_preview.js';
import {
  dialogueWithoutContext, entriesWithoutContext, isOverflow, overflowMessage, windowInText,
} from './overflow.js';
import * as view from './view.js';

// How long a reloaded page waits for the reply to a turn that was running when it reloaded.
const RELOAD_WAIT_MS = 15 * 60 * 1000;
const POLL_MS = 2000;
const INTERRUPTED_WAIT_MS = 3 * POLL_MS;
const STORAGE_FULL = 'The browser has no room left to keep this conversation: a reload would lose '
  + 'part of it. "Download as Markdown" saves all of it.';

let busy = false;
// Aborts the streamed turn that is running; null when none is.
let stopTurn = null;

function draw(entry) {
  return view.showEntry(entry, { onRetry: (text) => guarded(() => sendMessage(text)) });
}

// Records an entry drawn already; says so when the browser has no room left for it.
function remember(entry) {
  if (!session.record(entry)) draw({ kind: 'notice', tone: 'warning', text: STORAGE_FULL });
}

// Records and draws an entry; returns its article.
function add(entry) {
  const saved = session.record(entry);
  const article = draw(entry);
  if (!saved) draw({ kind: 'notice', tone: 'warning', text: STORAGE_FULL });
  return article;
}

function saveAndShowSize() {
  view.showMeter(session.contentSize());
  if (!session.save()) draw({ kind: 'notice', tone: 'warning', text: STORAGE_FULL });
}

// Runs `work` with the controls disabled; they come back however it ends.
async function whileBusy(work, { turn = false } = {}) {
  busy = true;
  view.showBusy(true, { turn });
  try {
    await work();
  } finally {
    busy = false;
    view.showBusy(false);
  }
}

async function startConversation(notice) {
  await session.start();
  view.clearConversation();
  if (notice) add({ kind: 'notice', tone: 'warning', text: notice });
  saveAndShowSize();
}

async function ensureSession() {
  if (!session.active()) await startConversation();
}

// The chat request, streamed: the reply is drawn as it arrives (a StreamedReply, from the first
// event on) and Stop or Escape abort it. Resolves to {status, body, reply} as the plain route
// would answer ({error} when the program cannot be reached, {stopped, reply} after a Stop).
async function askModel(message) {
  const abort = new AbortController();
  let reply = null;
  const onEvent = (name, data) => {
    if (reply === null) {
      view.showStreaming();
      if (name === 'error') return;
      reply = new StreamedReply();
      view.showArticle(reply.article, reply.entry, { quiet: true });
    }
    if (name !== 'done' && name !== 'error') reply.take(name, data);
  };
  stopTurn = () => abort.abort();
  const hideStop = view.offerStop(stopTurn);
  // The page is going (a reload): the request breaks off, which is no failure to show.
  let left = false;
  const leaving = () => {
    left = true;
    session.setInterrupted(true);
  };
  window.addEventListener('pagehide', leaving);
  try {
    const outcome = await streamChat(session.id(), message, { signal: abort.signal, onEvent });
    if (left) return { left };
    if (outcome.stopped) return { stopped: true, reply };
    if (outcome.last === 'done') return { status: 200, body: outcome.data, reply };
    if (outcome.last === 'error') return { status: 500, body: outcome.data, reply };
    if (outcome.broken) return { status: 0, body: { error: outcome.broken }, reply };
    return { ...outcome, reply };
  } catch (error) {
    if (left) return { left };
    reply?.remove();
    if (!(error instanceof UnreachableError)) throw error;
    return { error };
  } finally {
    window.removeEventListener('pagehide', leaving);
    stopTurn = null;
    hideStop();
  }
}

// Stops the streamed turn that is running, if there is one (Stop, Escape).
export function stop() {
  stopTurn?.();
}

// Draws the reply, or the failure, of a turn; returns its entry and article.
function showAnswer(answer, message) {
  const { reply } = answer;
  if (answer.stopped) {
    const entry = reply ? reply.stop()
      : { kind: 'reply', markdown: '', html: '', tools: [], stopped: true };
    const article = reply ? reply.article : draw(entry);
    remember(entry);
    return { entry, article };
  }
  const replied = answer.status === 200;
  if (replied) view.showModelBanner(false);
  if (replied && reply) {
    const { entry, shown } = reply.finish(answer.body);
    shown.then(() => view.nameReply(reply.article));
    view.announce('Reply received');
    remember(entry);
    return { entry, article: reply.article };
  }
  reply?.remove();
  const entry = replied
    ? { kind: 'reply', markdown: answer.body.response ?? null, html: answer.body.response_html ?? '',
      tools: [] }
    : failedTurnEntry(answer, message);
  if (!replied && isModelDown(entry.text)) view.showModelBanner(true);
  const overflowed = !replied && isOverflow(entry.text);
  // Sending it again cannot help: the ways out below replace Retry.
  if (overflowed) entry.retryText = undefined;
  const article = add(entry);
  if (overflowed) offerWaysOut(article, entry, message);
  return { entry, article };
}

// The tools the turn ran show under its answer; the program's count of the conversation's size
// replaces the page's own.
async function showTurnResults({ entry, article }, answer) {
  if (answer.error) return;
  entry.tools = session.toolResults(await session.catchUp());
  view.showTools(article, entry.tools);
  if (entry.tools.some((tool) => tool.ok)) refreshNotes();
  if (answer.status === 200 && Number.isInteger(answer.body.content_size)) {
    session.setContentSize(answer.body.content_size);
  }
  if (answer.status === 200) await learnUsage(session.id(), session.contentSize());
  saveAndShowSize();
}

// The program forgot the session: a new one starts, and the message goes back into the box
// unless something new was typed meanwhile.
async function resendLater(message, typedBefore) {
  await startConversation(`${SESSION_LOST} Your message is back in the message box.`);
  if (view.messageText() === typedBefore) view.setMessageText(message);
}

export async function sendMessage(text) {
  const message = text.trim();
  if (busy || message === '') return;
  await whileBusy(async () => {
    await ensureSession();
    const typedBefore = view.messageText();
    add({ kind: 'user', text: message });
    view.showEnd();
    const answer = await askModel(message);
    if (answer.left) return;
    if (answer.status === 404) {
      await resendLater(message, typedBefore);
      return;
    }
    await showTurnResults(showAnswer(answer, message), answer);
  }, { turn: true });
}

// Sends what is in the message box, which empties; on a failure to send, the text goes back
// into the box unless something new was typed meanwhile.
export function submit() {
  const text = view.messageText();
  return guarded(async () => {
    if (busy || text.trim() === '') return;
    view.setMessageText('');
    try {
      await sendMessage(text);
    } catch (error) {
      if (view.messageText() === '') view.setMessageText(text);
      throw error;
    }
  });
}

// The model's context window in tokens, when the model server says (null otherwise).
async function contextWindow() {
  try {
    const { status, body } = await api.fetchModel();
    return status === 200 && Number.isInteger(body.context_window) ? body.context_window : null;
  } catch {
    return null;
  }
}

// Whether to go on with a load: asks first when the preview says it would not fit or would
// repeat one. A program without the preview loads as it always did.
async function loadIsWanted() {
  const { status, body } = await api.previewContext(session.id());
  if (status === 404 && body?.error === 'Unknown session_id') throw new SessionLost();
  if (status !== 200 || !Array.isArray(body.files)) return true;
  const question = loadWarning(body, await contextWindow());
  return question === null || askBeforeLoading(body, question);
}

// Continues the conversation in a new session without the loaded context files; the failed
// question goes back into the message box.
async function continueWithoutContext(message) {
  const { status, body } = await api.fetchHistory(session.id(), 0);
  if (status === 404) throw new SessionLost();
  const imported = await api.importSession(dialogueWithoutContext(body.messages ?? []));
  if (imported.status !== 200) {
    add({ kind: 'error', text: failureText(imported.status, imported.body) });
    return;
  }
  await session.adopt(imported.body.session_id, entriesWithoutContext(session.entries()));
  view.clearConversation();
  redrawSaved();
  add({ kind: 'notice', tone: 'info',
    text: 'Continuing without the loaded files. Your question is back in the message box.' });
  saveAndShowSize();
  view.setMessageText(message);
  view.focusMessage();
}

// A new conversation; the old one stays on the program until it stops, and can be downloaded.
async function startOverKeepingOld() {
  const oldId = session.id();
  await startConversation();
  const notice = add({ kind: 'notice', tone: 'info',
    text: 'Started a new conversation. The previous one is kept until the program stops.' });
  view.offerDownload(notice, 'Download the previous conversation', async () => {
    const { status, body } = await api.fetchHistory(oldId, 0);
    if (status !== 200) throw new SessionLost();
    downloadText(conversationMarkdown(body.messages ?? []), downloadName());
  });
  view.focusMessage();
}

// Under a turn that no longer fits: the plain message and the two ways out.
async function offerWaysOut(article, entry, message) {
  const window = (await contextWindow()) ?? windowInText(entry.text);
  view.showWaysOut(article, overflowMessage(window), [
    { label: 'Continue without the loaded files',
      run: () => guarded(() => whileBusy(() => continueWithoutContext(message))) },
    { label: 'Start a new conversation', run: () => guarded(() => whileBusy(startOverKeepingOld)) },
  ]);
}

export function loadContextFiles() {
  return guarded(async () => {
    if (busy) return;
    await whileBusy(async () => {
      await ensureSession();
      if (!(await loadIsWanted())) return;
      const { status, body } = await api.loadContext(session.id());
      if (status === 404) throw new SessionLost();
      if (status !== 200) {
        add({ kind: 'error', text: failureText(status, body) });
        return;
      }
      add(contextNotice(body));
      if (body.loaded) await session.catchUp();
      saveAndShowSize();
    });
  });
}

export function downloadConversation() {
  return guarded(async () => {
    await ensureSession();
    const { status, body } = await api.fetchHistory(session.id(), 0);
    if (status === 404) throw new SessionLost();
    downloadText(conversationMarkdown(body.messages ?? []), downloadName());
  });
}

export function newConversation() {
  return guarded(async () => {
    if (busy) return;
    await startConversation();
    view.focusMessage();
  });
}

// Replies that reached the transcript while the tab was reloading are shown from their Markdown
// as plain text: the page gets rendered HTML only as the answer to its own request. A reload
// during a streamed turn stopped it, so its reply is marked so. Returns whether there was one.
function drawMissedReplies(messages) {
  let drawn = false;
  for (const message of messages) {
    const final = message.role === 'assistant' && !message.tool_calls;
    if (final && typeof message.content === 'string') {
      const { reasoning, answer } = splitReasoning(message.content);
      const entry = { kind: 'reply', markdown: answer, html: '', tools: session.toolResults(messages) };
      if (reasoning !== '') entry.reasoning = reasoning;
      if (session.interrupted()) entry.stopped = true;
      add(entry);
      drawn = true;
    }
  }
  if (drawn) session.setInterrupted(false);
  saveAndShowSize();
  return drawn;
}

// The tab was reloaded while a turn ran, so the reply will only show up in the transcript. A
// turn that failed meanwhile leaves nothing to wait for, hence the way out. A streamed turn
// ended with the reload: the program stores what had arrived within moments, so the page looks
// a few times only, and then says that the reply was stopped before it began.
async function awaitRunningTurn(earlier = []) {
  let stopped = false;
  const interrupted = session.interrupted();
  const hide = view.offerStopWaiting(() => { stopped = true; });
  try {
    await whileBusy(async () => {
      const limit = interrupted ? INTERRUPTED_WAIT_MS : RELOAD_WAIT_MS;
      const seen = [...earlier];
      for (let waited = 0; waited < limit && !stopped; waited += POLL_MS) {
        await new Promise((resolve) => { setTimeout(resolve, POLL_MS); });
        const messages = stopped ? [] : await session.catchUp();
        if (stopped || drawMissedReplies(messages)) return;
        seen.push(...messages);
      }
      if (interrupted && !stopped) {
        add({ kind: 'reply', markdown: '', html: '', tools: session.toolResults(seen), stopped: true });
        session.setInterrupted(false);
      }
    }, { turn: true });
  } finally {
    hide();
  }
}

// Each saved entry is drawn on its own: one that cannot be drawn any more is replaced by a
// notice, and the entries after it still show.
function redrawSaved() {
  const done = view.redrawing();
  try {
    for (const entry of session.entries()) {
      try {
        draw(entry);
      } catch (error) {
        draw({ kind: 'notice', tone: 'warning',
          text: `A part of this conversation could not be shown again (${error.message}).` });
      }
    }
  } finally {
    done();
  }
}

// Takes up the conversation saved before a reload, or starts one.
export function resumeOrStart() {
  return guarded(async () => {
    if (!session.resumeSaved()) {
      await startConversation();
      return;
    }
    redrawSaved();
    view.showMeter(session.contentSize());
    // Only a turn still waiting for its reply can have one in the transcript that is not drawn
    // yet: a stopped reply is drawn already, though the program may store it a moment later.
    const waiting = session.lastEntry()?.kind === 'user';
    const messages = await session.catchUp();
    if (!waiting) saveAndShowSize();
    else if (!drawMissedReplies(messages)) guarded(() => awaitRunningTurn(messages));
  });
}

// The error text of a failure in the page itself, or in reaching the program.
function pageFailureText(error) {
  if (error instanceof UnreachableError) return error.message;
  if (error instanceof TimedOutError) {
    return `${error.message} The program may still finish the request; press the button again `
      + 'to retry.';
  }
  return `Something went wrong in the page: ${error.message}`;
}

// Runs a user action; a lost session starts a new one, and other failures show in the
// conversation instead of vanishing into the console.
async function guarded(action) {
  try {
    await action();
  } catch (error) {
    if (error instanceof SessionLost) {
      await guarded(() => startConversation(SESSION_LOST));
      return;
    }
    const entry = { kind: 'error', text: pageFailureText(error) };
    if (session.active()) add(entry);
    else draw(entry);
  }
}
