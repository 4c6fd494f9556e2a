// Taking a conversation up again: after a reload of the tab, or reopened from the list of
// conversations. What is kept is drawn again, then whatever reached the transcript while the page
// was away; a turn still running is taken up where it is (its stream goes on, turn.js), or, when
// the program cannot give its stream again, waited for, and "Stop waiting" ends the wait.

import * as api from './api.js';
import { UnreachableError } from './api.js';
import { offerWaysOutAgain, showSearchSwitch } from './context_load.js';
import { errorEntry, noticeEntry, stoppedReplyEntry } from './entries.js';
import {
  RESTORED, add, draw, guarded, isBusy, redrawSaved, saveAndShowSize, startConversation,
  whileBusy,
} from './page_flow.js';
import { splitReasoning } from './reasoning.js';
import * as session from './session.js';
import { openAttach } from './stream.js';
import { judgeCutOff, resumeTurn } from './turn.js';
import * as view from './view.js';
import { EXCHANGE_TIMEOUT_MS } from './wire_texts.js';

// How long a reloaded page waits for the reply to a turn that was running when it reloaded: as
// long as one exchange with the model server may take.
const RELOAD_WAIT_MS = EXCHANGE_TIMEOUT_MS;
const POLL_MS = 2000;
const TURN_LOST = 'The program finished this turn without a reply while the page was away. '
  + 'Retry sends the message again.';

// Replies that reached the transcript while the page was away (reloading, or no longer waiting)
// are drawn with the HTML the program renders for them, as if the page had waited. Returns
// whether there was one.
async function drawMissedReplies() {
  const { replies } = await session.catchUpReplies();
  const interrupted = session.interrupted();
  for (const reply of replies) {
    // A reload during a streamed turn that the program then stopped (no page came back in time,
    // or a program that stops a turn when its page goes): what it kept is marked so. A reply
    // the model finished has the server's reason for its end.
    const { reasoning, answer } = splitReasoning(reply.markdown ?? '');
    if (typeof reply.markdown === 'string') reply.markdown = answer;
    if (reasoning !== '') reply.reasoning = reasoning;
    if (interrupted && typeof reply.finishReason !== 'string') reply.stopped = true;
    judgeCutOff(reply);
    add(reply);
  }
  if (replies.length > 0) session.setInterrupted(false);
  saveAndShowSize();
  return replies.length > 0;
}

// The tab was reloaded while a turn ran, so the reply will only show up in the transcript. The
// timer goes on from the turn's start as the program reports it; a turn that ended without a
// reply leaves nothing to wait for, and "Stop waiting" is the way out of a turn that hangs.
async function awaitRunningTurn(turn) {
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
        add(stoppedReplyEntry());
        session.setInterrupted(false);
      } else if (ended) {
        const asked = session.lastEntry();
        add(errorEntry(TURN_LOST, { retryText: asked?.text }));
      }
    }, { turn: true, startedAt: Date.now() - elapsed });
  } finally {
    hide();
  }
}

// The turn `turn` (the program's report) still runs: its stream is taken up (`opened`: the
// request for it, sent already), or else its reply is waited for.
async function takeUpRunningTurn(turn, opened) {
  const elapsed = Number.isFinite(turn.body.elapsed_ms) ? turn.body.elapsed_ms : 0;
  if (await resumeTurn(elapsed, opened)) return;
  if (await drawMissedReplies()) return;
  await awaitRunningTurn(await api.fetchTurn(session.id()));
}

// Draws the conversation taken up and whatever reached its transcript meanwhile; waits for the
// reply to a message that was still being answered. The program is asked while the older
// entries are still being drawn; resolves once they all are. A latest turn that no longer fit
// offers its ways out again.
async function takeUp() {
  view.clearConversation({ welcome: session.entries().length === 0 });
  const drawn = redrawSaved({ underLatest: offerWaysOutAgain });
  showSearchSwitch(session.searching());
  view.showMeter(session.contentSize(), session.searching());
  // Only a turn still waiting for its reply can have one in the transcript that is not drawn yet:
  // a stopped reply is drawn already, though the program may have stored it a moment later.
  if (session.lastEntry()?.kind !== 'user') {
    // Nothing new leaves nothing to save: saving a long conversation again costs a moment.
    if ((await session.catchUp()).length > 0) saveAndShowSize();
  } else {
    // The turn's stream is asked for beside its state, so that a reply still streaming shows
    // again without waiting for one more exchange; it goes unread when the turn has ended.
    const opened = openAttach(session.id());
    let turn;
    try {
      turn = await api.fetchTurn(session.id());
    } finally {
      if (turn?.status !== 200 || turn.body.running !== true) opened.cancel();
    }
    if (turn.status === 200 && turn.body.running === true) {
      guarded(() => takeUpRunningTurn(turn, opened));
    } else if (!await drawMissedReplies()) {
      guarded(() => awaitRunningTurn(turn));
    }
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
    if (isBusy()) return;
    let imported;
    try {
      imported = await session.reopen(id);
    } catch (error) {
      if (error instanceof UnreachableError) throw error;
      draw(errorEntry(`This conversation could not be reopened: ${error.message}.`));
      return;
    }
    await takeUp();
    if (imported) add(noticeEntry('info', RESTORED));
    view.focusMessage();
  });
}
