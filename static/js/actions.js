// What the user's controls do: send a message, retry, load the context, download, start a new
// conversation, and take the conversation up again after a reload. Each action runs through
// guarded(), the page's one error policy.

import * as api from './api.js';
import { TimedOutError, UnreachableError } from './api.js';
import { renderEntry } from './conversation.js';
import { conversationMarkdown, downloadName, downloadText } from './export.js';
import {
  SESSION_LOST, contextNotice, failedTurnEntry, failureText, isModelDown,
} from './outcomes.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import { learnUsage, lookAgain } from './model_status.js';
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
const STORAGE_FULL = 'The browser has no room left to keep this conversation: a reload would lose '
  + 'part of it. "Download as Markdown" saves all of it.';
const NOT_KEPT = 'The browser cannot keep this conversation (its storage is full or turned off): '
  + 'it goes on as usual, but will not be in the list of conversations after a restart. '
  + '"Download as Markdown" saves all of it.';
export const RESTORED = 'The program had been restarted, so this conversation now goes on in a new '
  + 'session holding the same messages.';
const TURN_LOST = 'The program finished this turn without a reply while the page was away. '
  + 'Retry sends the message again.';

let busy = false;
// Aborts the streamed turn that is running; null when none is.
let stopTurn = null;

// Retry sends the message again in the same conversation, handed over to a new session first
// when the program was restarted meanwhile.
const retry = (text) => guarded(() => sendMessage(text, { handOver: true }));

function draw(entry) {
  return view.showEntry(entry, { onRetry: retry });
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
async function whileBusy(work, { turn = false, startedAt } = {}) {
  busy = true;
  view.showBusy(true, { turn, startedAt });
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
  if (!replied) lookAgain();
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
// replaces the page's own. A reply to an earlier message that the page stopped waiting for came
// before this turn in the transcript: it is drawn above the message it preceded.
// A stopped turn stores what it kept a moment after the page stopped reading: waits until the
// program has ended it, so that its reply is not taken later for one the page missed.
async function turnEnded() {
  for (let tries = 0; tries < 50; tries += 1) {
    const turn = await api.fetchTurn(session.id());
    if (turn.status !== 200 || turn.body.running !== true) return;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
}

// Text that streamed as reasoning with no sign yet that it was (no </think>) and was then stopped
// was the answer: the program stored it as the reply, and the page shows it as a reload would.
// `messages` are the transcript entries of the turn, read from index `from` on.
async function showStoppedAnswer(reply, entry, messages, from) {
  if (!reply || !entry.reasoning || entry.markdown !== '') return;
  const stored = (await session.repliesIn(messages, from)).at(-1);
  const { answer } = splitReasoning(stored?.markdown ?? '');
  if (answer !== '') await reply.showStoredAnswer({ markdown: answer, html: stored.html }, entry);
}

async function showTurnResults({ entry, article }, answer, asked) {
  if (answer.error) return;
  if (answer.stopped) await turnEnded();
  const from = session.transcriptLength();
  const messages = await session.catchUp();
  const thisTurn = messages.findLastIndex((message) => message.role === 'user');
  if (answer.stopped) {
    const turnStart = Math.max(thisTurn, 0);
    await showStoppedAnswer(answer.reply, entry, messages.slice(turnStart), from + turnStart);
  }
  for (const missed of await session.repliesIn(messages.slice(0, Math.max(thisTurn, 0)), from)) {
    if (!session.recordBefore(missed, asked.entry)) {
      draw({ kind: 'notice', tone: 'warning', text: STORAGE_FULL });
    }
    asked.article.before(draw(missed));
  }
  entry.tools = session.toolResults(messages);
  view.showTools(article, entry.tools);
  if (entry.tools.some((tool) => tool.ok)) refreshNotes();
  if (answer.status === 200 && Number.isInteger(answer.body.content_size)) {
    session.setContentSize(answer.body.content_size);
  }
  if (answer.status === 200) await learnUsage(session.id(), session.contentSize());
  saveAndShowSize();
}

// The program forgot the session: a new one starts, and the message goes back into the box
// unless something new was typed meanwhile. The old conversation keeps no trace of the message,
// which the program never got.
async function resendLater(message, typedBefore, asked) {
  session.forgetLast(asked);
  await startConversation(`${SESSION_LOST} Your message is back in the message box.`);
  if (view.messageText() === typedBefore) view.setMessageText(message);
}

// The program no longer knows the conversation's session (it was restarted): the conversation
// goes on in a new one holding the same transcript, as when it is reopened from the list.
// Resolves to whether it was handed over; when the program cannot take it up, the message goes
// to the old session and its 404 starts a new conversation.
async function handOverIfForgotten() {
  if (await session.known()) return false;
  try {
    await session.handOver();
  } catch (error) {
    if (error instanceof UnreachableError) throw error;
    return false;
  }
  add({ kind: 'notice', tone: 'info', text: RESTORED });
  return true;
}

// Sends `text` as the next message; `handOver` (Retry) first hands a conversation the program
// forgot over to a new session.
export async function sendMessage(text, { handOver = false } = {}) {
  const message = text.trim();
  if (busy || message === '') return;
  await whileBusy(async () => {
    await ensureSession();
    if (handOver) await handOverIfForgotten();
    const typedBefore = view.messageText();
    const asked = { entry: { kind: 'user', text: message } };
    asked.article = add(asked.entry);
    view.showEnd();
    const answer = await askModel(message);
    if (answer.left) return;
    if (answer.status === 404) {
      await resendLater(message, typedBefore, asked.entry);
      return;
    }
    await showTurnResults(showAnswer(answer, message), answer, asked);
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

// Replies that reached the transcript while the page was away (reloading, or no longer waiting)
// are drawn with the HTML the program renders for them, as if the page had waited. Returns
// whether there was one.
async function drawMissedReplies() {
  const { replies } = await session.catchUpReplies();
  const interrupted = session.interrupted();
  for (const reply of replies) {
    // A reload during a streamed turn stopped it: what the program kept is marked so.
    const { reasoning, answer } = splitReasoning(reply.markdown ?? '');
    if (typeof reply.markdown === 'string') reply.markdown = answer;
    if (reasoning !== '') reply.reasoning = reasoning;
    if (interrupted) reply.stopped = true;
    add(reply);
  }
  if (replies.length > 0) session.setInterrupted(false);
  saveAndShowSize();
  return replies.length > 0;
}

// The tab was reloaded while a turn ran, so the reply will only show up in the transcript. The
// timer goes on from the turn's start as the program reports it; a turn that ended without a
// reply leaves nothing to wait for, and "Stop waiting" is the way out of a turn that hangs.
async function awaitRunningTurn() {
  const turn = await api.fetchTurn(session.id());
  const running = turn.status === 200 && turn.body.running === true;
  if (!running && await drawMissedReplies()) return;
  const elapsed = running && Number.isFinite(turn.body.elapsed_ms) ? turn.body.elapsed_ms : 0;
  let stopped = false;
  let ended = !running;
  const hide = view.offerStopWaiting(() => { stopped = true; });
  try {
    await whileBusy(async () => {
      for (let waited = 0; waited < RELOAD_WAIT_MS && !stopped && !ended; waited += POLL_MS) {
        await new Promise((resolve) => { setTimeout(resolve, POLL_MS); });
        if (stopped) break;
        // Asked before reading the transcript: a turn that had ended by then left its reply in it.
        const now = await api.fetchTurn(session.id());
        ended = now.status === 200 && now.body.running === false;
        if (await drawMissedReplies()) return;
      }
      if (ended && session.interrupted()) {
        // The reload stopped a streamed turn before any of its answer had come.
        add({ kind: 'reply', markdown: '', html: '', tools: [], stopped: true });
        session.setInterrupted(false);
      } else if (ended) {
        const asked = session.lastEntry();
        add({ kind: 'error', text: TURN_LOST, retryText: asked?.text, tools: [] });
      }
    }, { turn: true, startedAt: Date.now() - elapsed });
  } finally {
    hide();
  }
}

// Each saved entry is drawn on its own: one that cannot be drawn any more is replaced by a
// notice, and the entries after it still show. The conversation opens at its latest entry; the
// older ones are drawn above it afterwards (view.redrawEntries). Resolves once all are drawn.
// A latest turn that no longer fit offers its ways out again.
function redrawSaved() {
  const onRetry = retry;
  const entries = [...session.entries()];
  const last = entries.at(-1);
  const asked = entries.findLast((entry) => entry.kind === 'user');
  return view.redrawEntries(entries, (entry) => {
    try {
      const article = renderEntry(entry, { onRetry });
      if (entry === last && entry.kind === 'error' && isOverflow(entry.text) && asked) {
        offerWaysOut(article, entry, asked.text);
      }
      return article;
    } catch (error) {
      return renderEntry({ kind: 'notice', tone: 'warning',
        text: `A part of this conversation could not be shown again (${error.message}).` });
    }
  });
}

// Draws the conversation taken up and whatever reached its transcript meanwhile; waits for the
// reply to a message that was still being answered. The program is asked while the older
// entries are still being drawn; resolves once they all are.
async function takeUp() {
  view.clearConversation({ welcome: session.entries().length === 0 });
  const drawn = redrawSaved();
  view.showMeter(session.contentSize());
  // Only a turn still waiting for its reply can have one in the transcript that is not drawn yet:
  // a stopped reply is drawn already, though the program may have stored it a moment later.
  if (session.lastEntry()?.kind !== 'user') {
    // Nothing new leaves nothing to save: saving a long conversation again costs a moment.
    if ((await session.catchUp()).length > 0) saveAndShowSize();
  } else if (!await drawMissedReplies()) {
    guarded(awaitRunningTurn);
  }
  await drawn;
}

// Takes up the conversation saved before a reload, or starts one.
export function resumeOrStart() {
  return guarded(async () => {
    if (!await session.resumeSaved()) {
      await startConversation();
      return;
    }
    await takeUp();
  });
}

// Reopens a conversation from the list, through a new session when the program was restarted.
export function reopenConversation(id) {
  return guarded(async () => {
    if (busy) return;
    let imported;
    try {
      imported = await session.reopen(id);
    } catch (error) {
      if (error instanceof UnreachableError) throw error;
      draw({ kind: 'error', text: `This conversation could not be reopened: ${error.message}.` });
      return;
    }
    await takeUp();
    if (imported) add({ kind: 'notice', tone: 'info', text: RESTORED });
    view.focusMessage();
  });
}

// The page cannot keep conversations in the browser: it says so once and goes on.
session.whenKeepingFails(() => draw({ kind: 'notice', tone: 'warning', text: NOT_KEPT }));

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
