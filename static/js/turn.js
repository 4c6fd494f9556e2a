// The turn: a message sent to the program and its reply streamed in, or its failure drawn with
// Retry (or, for a turn that no longer fits, with the ways out of context_load.js); Stop and
// Escape end it. A turn still running after a reload is taken up here too (resumeTurn).

import * as api from './api.js';
import { UnreachableError } from './api.js';
import { offerWaysOut, waysOut } from './context_load.js';
import { noticeEntry, replyEntry, stoppedReplyEntry, userEntry } from './entries.js';
import { learnUsage, lookAgain, meter, tokensNow } from './model_status.js';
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
import { onReplyEnd, showReplyEnd } from './reply_end.js';
import { showSources } from './sources.js';
import * as session from './session.js';
import { attachChat, streamChat } from './stream.js';
import { askedBefore } from './turn_points.js';
import { StreamedReply } from './streamed_reply.js';
import {
  CONTINUE_MESSAGE, CUT_OFF_REASON, WAIT_FOR_REPLY, WaitLine, isRate, readingSeconds,
} from './turn_progress.js';
import { codePointLength } from './ui.js';
import * as view from './view.js';
import { roomForMessage } from './window_check.js';

// Ends the streamed turn that is running; null when none is.
let stopTurn = null;
// The prompt tokens the model server read per second for the latest reply (null: unknown).
let lastPromptRate = null;

// How long the model will take to read the conversation with `message`, estimated from the
// latest reply's reading rate (asked of the program after a reload) and the conversation's
// tokens as the meter counts them. Resolves to seconds, or null when the rate is unknown.
async function readingEstimate(sessionId, message) {
  let rate = lastPromptRate;
  if (rate === null) {
    try {
      const { status, body } = await api.fetchUsage(sessionId);
      if (status === 200) rate = body.prompt_per_second;
    } catch {
      // No estimate: the plain wait.
    }
  }
  const { tokens } = tokensNow((session.contentSize() ?? 0) + codePointLength(message));
  return readingSeconds(tokens, rate);
}

// A streamed turn: `open({signal, onEvent})` starts its stream (streamChat, or attachChat for a
// turn taken up after a reload). Until the reply begins, the waiting line says what the model
// does (its reading progress, or `estimate()`'s seconds); from the first event on the reply is
// drawn as it arrives (a StreamedReply; `resumed`: its stream was taken up midway), and Stop or
// Escape end the turn. Resolves to {status, body, reply} as the plain route would answer
// ({error} when the program cannot be reached, {stopped, reply} after a Stop, {left} when the
// page is going; `refused` when the program answered without streaming).
async function streamedTurn(open, { resumed = false, estimate = null } = {}) {
  const sessionId = session.id();
  const abort = new AbortController();
  let reply = null;
  const started = Date.now();
  let ended = false;
  const waitLine = new WaitLine({ show: view.showReading });
  const ticker = setInterval(() => waitLine.tick(), 1000);
  estimate?.().then((seconds) => {
    if (reply === null && !ended) waitLine.estimate(seconds, started);
  });
  const onEvent = (name, data) => {
    if (name === 'progress') {
      if (reply === null) waitLine.progress(data);
      return;
    }
    if (reply === null) {
      clearInterval(ticker);
      view.showStreaming();
      if (name === 'error') return;
      reply = new StreamedReply({ resumed });
      view.showArticle(reply.article, reply.entry, { quiet: true });
    }
    if (name === 'done' && isRate(data.prompt_per_second)) lastPromptRate = data.prompt_per_second;
    if (name !== 'done' && name !== 'error') reply.take(name, data);
  };
  // The turn outlives its request (a reload takes it up again): Stop ends it explicitly.
  stopTurn = () => {
    api.stopTurn(sessionId).catch(() => {});
    abort.abort();
  };
  const hideStop = view.offerStop(stopTurn);
  // The page is going (a reload): the request breaks off, which is no failure to show. The
  // program goes on with the turn for a while, for the reloaded page to take up; should it have
  // stopped it meanwhile, the reloaded page marks what it kept as stopped.
  let left = false;
  const leaving = () => {
    left = true;
    session.setInterrupted(true);
  };
  window.addEventListener('pagehide', leaving);
  try {
    const outcome = await open({ signal: abort.signal, onEvent });
    if (left) return { left };
    if (outcome.stopped) return { stopped: true, reply };
    if (outcome.last === 'done') return { status: 200, body: outcome.data, reply };
    if (outcome.last === 'error') return { status: 500, body: outcome.data, reply };
    if (outcome.broken) return { status: 0, body: { error: outcome.broken }, reply };
    return { ...outcome, refused: true, reply };
  } catch (error) {
    if (left) return { left };
    reply?.remove();
    if (!(error instanceof UnreachableError)) throw error;
    return { error };
  } finally {
    ended = true;
    clearInterval(ticker);
    window.removeEventListener('pagehide', leaving);
    stopTurn = null;
    hideStop();
  }
}

// The chat request, streamed (see streamedTurn).
const askModel = (message) => streamedTurn(
  (options) => streamChat(session.id(), message, options),
  { estimate: () => readingEstimate(session.id(), message) },
);

// Stops the streamed turn that is running, if there is one (Stop, Escape).
export function stop() {
  stopTurn?.();
}

// A reply the model was cut off in (the server ended it for its length) is marked so: the
// window is full when the meter reads the conversation as near it, else the model reached its
// length limit. Kept in the entry, as it was judged when the reply came.
export function judgeCutOff(entry) {
  if (entry.finishReason !== CUT_OFF_REASON) return;
  entry.cutOff = meter(session.contentSize(), session.searching()).level !== '' ? 'window'
    : 'limit';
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
  if (answer.status === 200) {
    await learnUsage(session.id(), session.contentSize());
    judgeCutOff(entry);
    showReplyEnd(article, entry);
  }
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

// Continue under a reply that was cut off sends the message that asks the model to go on, in the
// same conversation, handed over to a new session first when the program was restarted
// meanwhile.
const sendAgain = (text) => guarded(() => sendMessage(text, { handOver: true }));
onReplyEnd({
  send: sendAgain,
  // Going on without the loaded files keeps the whole dialogue, and the request to continue
  // waits in the message box.
  waysOut: () => waysOut(CONTINUE_MESSAGE, { failed: false }),
});

// After a reload while a turn ran (`elapsed` ms ago): its stream is taken up and its reply drawn
// going on, as if the page had never gone. Resolves to false when the program has no turn on
// the session to take up (the reply is then waited for in the transcript, take_up.js).
// `opened`: the request for the stream, sent already (stream.js's openAttach).
export async function resumeTurn(elapsed, opened = null) {
  const asked = session.lastEntry();
  let resumed = true;
  await whileBusy(async () => {
    const answer = await streamedTurn((options) => attachChat(session.id(), options, opened),
      { resumed: true });
    if (answer.left) return;
    if (answer.refused) {
      resumed = false;
      return;
    }
    session.setInterrupted(false);
    await showTurnResults(showAnswer(answer, asked.text), answer,
      { entry: asked, article: view.lastMessageArticle() });
  }, { turn: true, startedAt: Date.now() - elapsed });
  return resumed;
}

// Sends what is in the message box, which empties; on a failure to send, the text goes back
// into the box unless something new was typed meanwhile.
export function submit() {
  const text = view.messageText();
  return guarded(async () => {
    if (text.trim() === '') return;
    if (isBusy()) {
      // Nothing is sent while a reply streams: the page says why.
      if (stopTurn) view.showHint(WAIT_FOR_REPLY);
      return;
    }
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
