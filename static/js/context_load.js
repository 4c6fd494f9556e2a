// The context load: the context files added to the conversation, after asking when the preview
// says they would not fit what is left of the window or would repeat a load (the student may
// tick off files then); and its ways out of a conversation too full (continue without the loaded
// files, search the folder instead, or start a new conversation), offered under a turn that
// failed, again when the conversation is drawn again, and before a send that would not fit.

import * as api from './api.js';
import {
  chosenPreview, loadWarning, offerSearch, searchComesFirst,
} from './context_preview.js';
import { errorEntry, noticeEntry } from './entries.js';
import {
  learnLoad, replyRoom, searchBudget, tokensNow,
} from './model_status.js';
import { startOverKeepingOld } from './new_conversation.js';
import { contextNotice, failureText } from './outcomes.js';
import {
  dialogueWithoutContext, entriesWithoutContext, isOverflow, overflowMessage, windowInText,
} from './overflow.js';
import {
  add, ensureSession, guarded, isBusy, redrawSaved, saveAndShowSize, whileBusy,
} from './page_flow.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import * as view from './view.js';
import { UNKNOWN_SESSION } from './wire_texts.js';

// The model's context window in tokens, when the model server says (null otherwise).
async function contextWindow() {
  try {
    const { status, body } = await api.fetchModel();
    return status === 200 && Number.isInteger(body.context_window) ? body.context_window : null;
  } catch {
    return null;
  }
}

// What the model's window has left beside the conversation (and, while it searches, the
// passages' budget) and a reply, in tokens: {room, window, roomEstimate}; room and window are null
// when the model server does not say.
async function windowRoom() {
  const window = await contextWindow();
  if (window === null) return { room: null, window: null, roomEstimate: true };
  const { tokens, estimate } = tokensNow(session.contentSize());
  const budget = session.searching() ? searchBudget(window) : 0;
  return { room: window - tokens - budget - replyRoom(), window, roomEstimate: estimate };
}

// How to go on: {choice, paths, added}. `choice` is 'load' (the folder's files), 'search' (the
// folder searched for each question) or null; `paths` the files ticked, null for all; `added`
// the load's tokens as the preview counts them ({tokens, estimate}), null without a preview. A
// small folder that fits loads whole; otherwise the student chooses, searching first when the
// files would take more than a third of what is left of the window. A program without the
// preview loads as it always did.
async function chosenLoad() {
  const { status, body } = await api.previewContext(session.id());
  if (status === 404 && body?.error === UNKNOWN_SESSION) throw new SessionLost();
  if (status !== 200 || !Array.isArray(body.files)) return { choice: 'load', paths: null, added: null };
  const fit = await windowRoom();
  const first = searchComesFirst(body, fit.room === null ? null : Math.max(fit.room, 0));
  const question = loadWarning(body, fit.room, fit.window, fit.roomEstimate);
  const counted = (preview) => ({ tokens: preview.estimated_tokens,
    estimate: preview.token_count !== 'model server' });
  if (!first && question === null) return { choice: 'load', paths: null, added: counted(body) };
  const { choice, paths } = await offerSearch(body, fit, first);
  const chosen = paths === null ? body : chosenPreview(body, new Set(paths));
  return { choice, paths, added: counted(chosen) };
}

// The switch that turns the conversation's search off, shown while it searches.
export function showSearchSwitch(on) {
  let button = document.getElementById('search-off');
  if (!on) {
    button?.remove();
    return;
  }
  if (button) return;
  button = document.createElement('button');
  button.type = 'button';
  button.id = 'search-off';
  button.setAttribute('aria-label', 'Searching the folder: turn off');
  const wide = document.createElement('span');
  wide.className = 'wide-only';
  wide.textContent = 'Searching the folder: turn off';
  const narrow = document.createElement('span');
  narrow.className = 'narrow-only';
  narrow.textContent = 'Search off';
  button.append(wide, narrow);
  button.title = 'Stop searching the context files for each question in this conversation';
  button.addEventListener('click', () => guarded(async () => {
    if (isBusy()) return;
    await whileBusy(async () => {
      const { status, body } = await api.searchContext(session.id(), false);
      if (status === 404) throw new SessionLost();
      if (status !== 200) {
        add(errorEntry(failureText(status, body)));
        return;
      }
      add(contextNotice(body));
      session.setSearching(false);
      showSearchSwitch(false);
      saveAndShowSize();
    });
  }));
  document.getElementById('load-context')?.after(button);
}

async function attachForSearch(paths) {
  const { status, body } = await api.searchContext(session.id(), true, paths);
  if (status === 404) throw new SessionLost();
  if (status !== 200) {
    add(errorEntry(failureText(status, body)));
    return;
  }
  add(contextNotice(body));
  if (body.loaded === true) session.setSearching(true);
  showSearchSwitch(session.searching());
  saveAndShowSize();
}

export function loadContextFiles() {
  return guarded(async () => {
    if (isBusy()) return;
    await whileBusy(async () => {
      await ensureSession();
      const { choice, paths, added } = await chosenLoad();
      if (choice === 'search') {
        await attachForSearch(paths);
        return;
      }
      if (choice !== 'load') return;
      const { status, body } = await api.loadContext(session.id(), paths);
      if (status === 404) throw new SessionLost();
      if (status !== 200) {
        add(errorEntry(failureText(status, body)));
        return;
      }
      add(contextNotice(body));
      if (body.loaded) {
        const before = session.contentSize();
        await session.catchUp();
        // The meter counts the load as the preview did, and stays in tokens.
        if (added) learnLoad(session.id(), before, session.contentSize(), added);
      }
      saveAndShowSize();
    });
  });
}

// Continues the conversation in a new session without the loaded context files, searching the
// folder for each question instead when `search`; the question (`message`, failed or not yet
// sent: `failed`) goes back into the message box.
async function continueWithoutContext(message, { failed = true, search = false } = {}) {
  const { status, body } = await api.fetchHistory(session.id(), 0);
  if (status === 404) throw new SessionLost();
  const imported = await api.importSession(
    dialogueWithoutContext(body.messages ?? [], { failed }), search);
  if (imported.status !== 200) {
    add(errorEntry(failureText(imported.status, imported.body)));
    return;
  }
  await session.adopt(imported.body.session_id,
    entriesWithoutContext(session.entries(), { failed }));
  session.setSearching(search);
  view.clearConversation();
  redrawSaved({ underLatest: offerWaysOutAgain });
  showSearchSwitch(search);
  add(noticeEntry('info', search
    ? 'Continuing without the loaded files, searching the folder for each question instead. '
      + 'Your question is back in the message box.'
    : 'Continuing without the loaded files. Your question is back in the message box.'));
  saveAndShowSize();
  view.setMessageText(message);
  view.focusMessage();
}

// The ways out of a conversation too full for `message` ({label, run}): without the loaded
// files, and searching the folder instead, when it holds any (`failed`: the message was sent and
// failed); a new conversation always.
export function waysOut(message, { failed = true } = {}) {
  const busy = (work) => () => guarded(() => whileBusy(work));
  const ways = [];
  if (session.holdsContext() || failed) {
    ways.push({ label: 'Continue without the loaded files',
      run: busy(() => continueWithoutContext(message, { failed })) });
  }
  if (session.holdsContext() && !session.searching()) {
    ways.push({ label: 'Search the folder instead',
      run: busy(() => continueWithoutContext(message, { failed, search: true })) });
  }
  ways.push({ label: 'Start a new conversation', run: busy(startOverKeepingOld) });
  return ways;
}

// Under a turn that no longer fits: the plain message and the ways out.
export async function offerWaysOut(article, entry, message) {
  const window = (await contextWindow()) ?? windowInText(entry.text);
  view.showWaysOut(article, overflowMessage(window), waysOut(message));
}

// A conversation drawn again whose latest turn no longer fit offers its ways out again
// (redrawSaved's `underLatest`, given the latest entry's article and all the entries).
export function offerWaysOutAgain(article, entry, entries) {
  const asked = entries.findLast((kept) => kept.kind === 'user');
  if (entry.kind === 'error' && isOverflow(entry.text) && asked) {
    offerWaysOut(article, entry, asked.text);
  }
}
