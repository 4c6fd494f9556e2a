// The context load: the context files added to the conversation, after asking when the preview
// says they would not fit or would repeat a load; and its ways out of a turn that no longer fits
// (continue without the loaded files, or start a new conversation), offered under the turn when
// it fails and again when the conversation is drawn again.

import * as api from './api.js';
import { loadWarning, offerSearch, searchComesFirst } from './context_preview.js';
import { errorEntry, noticeEntry } from './entries.js';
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
import { CHARACTERS_PER_TOKEN, UNKNOWN_SESSION } from './wire_texts.js';

// The model's context window in tokens, when the model server says (null otherwise).
async function contextWindow() {
  try {
    const { status, body } = await api.fetchModel();
    return status === 200 && Number.isInteger(body.context_window) ? body.context_window : null;
  } catch {
    return null;
  }
}

// How to go on: 'load' (the whole folder), 'search' (the folder searched for each question) or
// null. A small folder that fits loads whole; otherwise the student chooses, searching first
// when the files would take more than a third of what is left of the window. A program without
// the preview loads as it always did.
async function chosenLoad() {
  const { status, body } = await api.previewContext(session.id());
  if (status === 404 && body?.error === UNKNOWN_SESSION) throw new SessionLost();
  if (status !== 200 || !Array.isArray(body.files)) return 'load';
  const window = await contextWindow();
  const used = Math.ceil((session.contentSize() ?? 0) / CHARACTERS_PER_TOKEN);
  const first = searchComesFirst(body, window === null ? null : Math.max(window - used, 0));
  const question = loadWarning(body, window);
  if (!first && question === null) return 'load';
  return offerSearch(body, question, first);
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

async function attachForSearch() {
  const { status, body } = await api.searchContext(session.id(), true);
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
      const choice = await chosenLoad();
      if (choice === 'search') {
        await attachForSearch();
        return;
      }
      if (choice !== 'load') return;
      const { status, body } = await api.loadContext(session.id());
      if (status === 404) throw new SessionLost();
      if (status !== 200) {
        add(errorEntry(failureText(status, body)));
        return;
      }
      add(contextNotice(body));
      if (body.loaded) await session.catchUp();
      saveAndShowSize();
    });
  });
}

// Continues the conversation in a new session without the loaded context files; the failed
// question goes back into the message box.
async function continueWithoutContext(message) {
  const { status, body } = await api.fetchHistory(session.id(), 0);
  if (status === 404) throw new SessionLost();
  const imported = await api.importSession(dialogueWithoutContext(body.messages ?? []));
  if (imported.status !== 200) {
    add(errorEntry(failureText(imported.status, imported.body)));
    return;
  }
  await session.adopt(imported.body.session_id, entriesWithoutContext(session.entries()));
  view.clearConversation();
  redrawSaved({ underLatest: offerWaysOutAgain });
  add(noticeEntry('info',
    'Continuing without the loaded files. Your question is back in the message box.'));
  saveAndShowSize();
  view.setMessageText(message);
  view.focusMessage();
}

// The ways out of a conversation that fills the window, as {label, run} each: continuing
// without the loaded files puts `message` back into the message box.
export const waysOut = (message) => [
  { label: 'Continue without the loaded files',
    run: () => guarded(() => whileBusy(() => continueWithoutContext(message))) },
  { label: 'Start a new conversation', run: () => guarded(() => whileBusy(startOverKeepingOld)) },
];

// Under a turn that no longer fits: the plain message and the two ways out.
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
