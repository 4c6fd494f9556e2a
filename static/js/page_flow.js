// What every flow of the page's controls shares (turn.js, take_up.js, context_load.js,
// new_conversation.js, download.js): the busy state that keeps one flow running at a time, the
// drawing and keeping of entries, the start of a conversation, the drawing again of a kept one,
// and guarded(), the page's one error policy, which every flow runs through.

import { renderEntry } from './conversation.js';
import { TimedOutError, UnreachableError } from './api.js';
import { errorEntry, noticeEntry } from './entries.js';
import { SESSION_LOST } from './outcomes.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import * as view from './view.js';

const STORAGE_FULL = 'The browser has no room left to keep this conversation: a reload would lose '
  + 'part of it. "Download as Markdown" saves all of it.';
const NOT_KEPT = 'The browser cannot keep this conversation (its storage is full or turned off): '
  + 'it goes on as usual, but will not be in the list of conversations after a restart. '
  + '"Download as Markdown" saves all of it.';
export const RESTORED = 'The program had been restarted, so this conversation now goes on in a new '
  + 'session holding the same messages.';

let busy = false;
// What Retry under a failed turn does (turn.js sets it): sends the text again in place of the
// failed turn (the error entry).
let retry = () => {};

export const isBusy = () => busy;

// `handler(text, entry)` runs when Retry is pressed under the failed turn `entry`.
export function onRetry(handler) {
  retry = handler;
}

export function draw(entry) {
  return view.showEntry(entry, { onRetry: (text, entry) => retry(text, entry) });
}

// Says the browser has no room left to keep the conversation.
export const warnStorageFull = () => draw(noticeEntry('warning', STORAGE_FULL));

// Records an entry drawn already; says so when the browser has no room left for it.
export function remember(entry) {
  if (!session.record(entry)) warnStorageFull();
}

// Records and draws an entry; returns its article.
export function add(entry) {
  const saved = session.record(entry);
  const article = draw(entry);
  if (!saved) warnStorageFull();
  return article;
}

export function saveAndShowSize() {
  view.showMeter(session.contentSize(), session.searching());
  if (!session.save()) warnStorageFull();
}

// Runs `work` with the controls disabled; they come back however it ends.
export async function whileBusy(work, { turn = false, startedAt } = {}) {
  busy = true;
  view.showBusy(true, { turn, startedAt });
  try {
    await work();
  } finally {
    busy = false;
    view.showBusy(false);
  }
}

export async function startConversation(notice) {
  await session.start();
  view.clearConversation();
  // A new conversation does not search the folder (context_load.js's switch goes).
  document.getElementById('search-off')?.remove();
  if (notice) add(noticeEntry('warning', notice));
  saveAndShowSize();
}

export async function ensureSession() {
  if (!session.active()) await startConversation();
}

// Each saved entry is drawn on its own: one that cannot be drawn any more is replaced by a
// notice, and the entries after it still show. The conversation opens at its latest entry; the
// older ones are drawn above it afterwards (view.redrawEntries). Resolves once all are drawn.
// `underLatest(article, entry, entries)` adds what belongs under the latest entry once drawn.
export function redrawSaved({ underLatest } = {}) {
  const entries = [...session.entries()];
  const last = entries.at(-1);
  return view.redrawEntries(entries, (entry) => {
    try {
      const article = renderEntry(entry, { onRetry: (text, entry) => retry(text, entry) });
      if (entry === last) underLatest?.(article, entry, entries);
      return article;
    } catch (error) {
      return renderEntry(noticeEntry('warning',
        `A part of this conversation could not be shown again (${error.message}).`));
    }
  });
}

// The page cannot keep conversations in the browser: it says so once and goes on.
session.whenKeepingFails(() => draw(noticeEntry('warning', NOT_KEPT)));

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
export async function guarded(action) {
  try {
    await action();
  } catch (error) {
    if (error instanceof SessionLost) {
      await guarded(() => startConversation(SESSION_LOST));
      return;
    }
    const entry = errorEntry(pageFailureText(error));
    if (session.active()) add(entry);
    else draw(entry);
  }
}
