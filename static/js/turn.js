// The turn: a message sent to the program and its reply streamed in, or its failure drawn with
// Retry (or, for a turn that no longer fits, with the ways out of context_load.js); Stop and
// Escape end it.

import * as api from './api.js';
import { UnreachableError } from './api.js';
import { offerWaysOut } from './context_load.js';
import { noticeEntry, replyEntry, stoppedReplyEntry, userEntry } from './entries.js';
import { learnUsage, lookAgain } from './model_status.js';
import { refreshNotes } from './notes.js';
import { SESSION_LOST, failedTurnEntry, isModelDown } from './outcomes.js';
import { isOverflow } from './overflow.js';
import {
  RESTORED, add, draw, ensureSession, guarded, isBusy, onRetry, remember, saveAndShowSize,
  startConversation, warnStorageFull, whileBusy,
} from './page_flow.js';
import { splitReasoning } from './reasoning.js';
import { replaceFrom, takeEdited } from './redo.js';
import { decorateEntry } from './reply_actions.js';
import { showSources } from './sources.js';
import * as session from './session.js';
import { streamChat } from './stream.js';
import { askedBefore } from './turn_points.js';
import { StreamedReply } from './streamed_reply.js';
import * as view from './view.js';
import { roomForMessage } from './window_check.js';

// Aborts the streamed turn that is running; null when none is.
let stopTurn = null;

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
    const entry = reply ? reply.stop() : stoppedReplyEntry();
    const article = reply ? reply.article : draw(entry);
    remember(entry);
    decorateEntry(article, entry);
    return { entry, article };
  }
  const replied = answer.status === 200;
  if (replied) view.showModelBanner(false);
  if (replied && reply) {
    const { entry, shown } = reply.finish(answer.body);
    shown.then(() => {
      view.nameReply(reply.article);
      showSources(reply.article, entry.sources);
    });
    view.announce('Reply received');
    remember(entry);
    return { entry, article: reply.article };
  }
  reply?.remove();
  if (!replied) lookAgain();
  const entry = replied
    ? replyEntry({ markdown: answer.body.response ?? null, html: answer.body.response_html ?? '' })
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
    if (!session.recordBefore(missed, asked.entry)) warnStorageFull();
    asked.article.before(draw(missed));
  }
  entry.tools = session.toolResults(messages);
  view.showTools(article, entry.tools);
  decorateEntry(article, entry);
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
// `say`: the notice is drawn here (a message that replaces another draws it after the cut).
async function handOverIfForgotten({ say = true } = {}) {
  if (await session.known()) return false;
  try {
    await session.handOver();
  } catch (error) {
    if (error instanceof UnreachableError) throw error;
    return false;
  }
  if (say) add(noticeEntry('info', RESTORED));
  return true;
}

// Sends `text` as the next message; `handOver` (Retry) first hands a conversation the program
// forgot over to a new session. `replace`: the user entry it takes the place of, with all after
// it (Regenerate, Edit, Retry: redo.js).
export async function sendMessage(text, { handOver = false, replace } = {}) {
  const message = text.trim();
  if (isBusy() || message === '') return;
  await whileBusy(async () => {
    await ensureSession();
    const handedOver = handOver && await handOverIfForgotten({ say: !replace });
    if (replace) await replaceFrom(replace);
    if (handedOver && replace) add(noticeEntry('info', RESTORED));
    const typedBefore = view.messageText();
    const asked = { entry: userEntry(message) };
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

// Retry sends the message again in place of the failed one (`failed`: the error entry), handed
// over to a new session first when the program was restarted meanwhile.
onRetry((text, failed) => guarded(() => {
  const entries = session.entries();
  const replace = entries.includes(failed) ? askedBefore(entries, entries.indexOf(failed))
    : undefined;
  return sendMessage(text, { handOver: true, replace });
}));

// Sends what is in the message box, which empties; on a failure to send, the text goes back
// into the box unless something new was typed meanwhile.
export function submit() {
  const text = view.messageText();
  return guarded(async () => {
    if (isBusy() || text.trim() === '') return;
    // A message that would not fit the window is questioned first (window_check.js).
    if (!await roomForMessage(text.trim()) || isBusy()) return;
    view.setMessageText('');
    try {
      await sendMessage(text, { replace: takeEdited() });
    } catch (error) {
      if (view.messageText() === '') view.setMessageText(text);
      throw error;
    }
  });
}
