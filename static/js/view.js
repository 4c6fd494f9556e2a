// Every change the page makes to its document: the conversation, the composer, the busy state,
// the meter, the banner. The other modules only build detached elements (conversation.js) or
// decide what to show.

import { renderEntry, showTools } from './conversation.js';
import { followConversation } from './follow.js';
import { nameReplyActions } from './reply_names.js';
import { meter as meterReading } from './model_status.js';
import {
  element, formatCount, formatDuration, frameSlice, nextFrame, whenCopied,
} from './ui.js';

const byId = (id) => document.getElementById(id);
// The controls main.js wires to actions.
export const controls = {
  composer: byId('composer'), message: byId('message'), loadContext: byId('load-context'),
  download: byId('download'), newConversation: byId('new-conversation'),
};
const conversation = byId('conversation');
const welcome = byId('welcome');
const loading = byId('loading');
const meter = byId('meter');
const meterAdvice = byId('meter-advice');
const banner = byId('model-banner');
const status = byId('status');
const statusText = byId('status-text');
const elapsed = byId('elapsed');
const send = byId('send');
const stopWaiting = byId('stop-waiting');
const reading = byId('reading');
const hint = byId('composer-hint');
const follower = followConversation({
  scroller: byId('main'), content: conversation, button: byId('jump-new'),
});
const stop = byId('stop');

let controlsDisabled = false;
let ticker = null;
// Counts the clearings of the conversation: a redraw still going on from before one stops.
let drawings = 0;
// How long the older entries of a redraw wait for the newest ones to be typeset: the typesetting
// is quicker on its own, and a reload is judged by the end it opens at.
const FIRST_TYPESET_WAIT_MS = 500;
const WAITING = 'Waiting for the model…';
// How long a copy's announcement replaces the waiting line of a running turn.
const BRIEFLY_MS = 1500;
// What the status region says once the running turn is over.
let announcement = '';

// The status region is always in the page, so that screen readers announce each change of its
// text; while no turn runs it is visually hidden and holds the last announcement.
function say(text) {
  statusText.textContent = text;
}

// Says `text` briefly through the status region: at once, or when the running turn ends.
export function announce(text) {
  announcement = text;
  if (!status.classList.contains('running')) say(text);
}

// Says `text` at once through the status region; while a turn runs, its waiting line comes back
// after a moment. Outside a turn the text stays: saying the one before again would announce it.
function sayBriefly(text) {
  say(text);
  if (!status.classList.contains('running')) return;
  setTimeout(() => {
    if (statusText.textContent === text && status.classList.contains('running')) say(WAITING);
  }, BRIEFLY_MS);
}
whenCopied(sayBriefly);

// Disables everything that adds to the transcript; a running turn also shows how long it has
// been waiting, since a model on a CPU can take minutes. Disabling the control that has the focus
// would drop the focus to the page's body; it goes to the message box instead, where the next
// question is typed.
// `startedAt` (a Date.now() time) is when the turn began, for a turn taken up after a reload.
export function showBusy(busy, { turn = false, startedAt } = {}) {
  controlsDisabled = busy;
  const disabled = [send, controls.loadContext, controls.newConversation,
    ...conversation.querySelectorAll('button.retry, button.way-out, button.turn-action')];
  const hadFocus = disabled.includes(document.activeElement);
  for (const control of disabled) control.disabled = busy;
  if (busy && hadFocus) focusMessage();
  clearInterval(ticker);
  status.classList.toggle('running', busy && turn);
  status.classList.remove('streaming');
  showReading(null);
  hint.hidden = true;
  if (busy && turn) {
    announcement = '';
    say(WAITING);
    const started = Math.min(startedAt ?? Date.now(), Date.now());
    const tick = () => {
      elapsed.textContent = formatDuration(Math.floor((Date.now() - started) / 1000));
    };
    tick();
    ticker = setInterval(tick, 1000);
  } else if (!busy) {
    say(announcement);
  }
}

// Names a reply's article and buttons after its place in the conversation ("Copy reply 3 as
// Markdown"), so that a screen reader's list of buttons says which reply each acts on.
// A streamed reply is named again once its whole rendering is in place.
export function nameReply(article) {
  const replies = [...conversation.querySelectorAll('.entry.assistant')];
  const at = replies.indexOf(article);
  const number = at >= 0 ? at + 1 : replies.length + 1;
  article.setAttribute('aria-label', `Reply ${number}`);
  article.querySelector('.who button.copy')?.setAttribute('aria-label',
    `Copy reply ${number} as Markdown`);
  article.querySelectorAll('.code-block button.copy').forEach((button, index) => {
    button.setAttribute('aria-label', `Copy code block ${index + 1} of reply ${number}`);
  });  nameReplyActions(article, number);
}

// Names the message's Edit button after its place ("Edit message 2").
export function nameMessage(article,
  number = [...conversation.querySelectorAll('.entry.user')].indexOf(article) + 1) {
  article.querySelector('button.edit')?.setAttribute('aria-label', `Edit message ${number}`);
}

// Names an error's Retry button after the message it sends again ("Retry message 2"), the
// latest message before it (`number`, by default the latest of all).
function nameRetry(article, number = conversation.querySelectorAll('.entry.user').length) {
  article.querySelector('button.retry')?.setAttribute('aria-label', `Retry message ${number}`);
}

// Names every reply and Retry button after its place, once a redraw has put all in place.
function nameEntries() {
  let messages = 0;
  for (const article of conversation.children) {
    if (article.matches('.entry.user')) {
      messages += 1;
      nameMessage(article, messages);
    }
    else if (article.matches('.entry.assistant')) nameReply(article);
    else if (article.matches('.entry.error')) nameRetry(article, messages);
  }
}

// Appends the entry's article to the conversation and returns it. A new reply is announced as
// "Reply received" (the conversation itself is not a live region: it would read every reply out
// whole), a new error by its text. Entries drawn again after a reload go through
// redrawEntries and are not announced.
export const showEntry = (entry, { onRetry } = {}) =>
  showArticle(renderEntry(entry, { onRetry }), entry);

// Appends `entry`'s drawn article to the conversation and returns it. A streamed reply is drawn
// before it is complete: `quiet` leaves its announcement to the end of its turn.
export function showArticle(article, entry, { quiet = false } = {}) {
  article.querySelectorAll('button.retry, button.turn-action').forEach((button) => {
    button.disabled = controlsDisabled;
  });
  if (entry.kind === 'reply') nameReply(article);
  if (entry.kind === 'error') nameRetry(article);
  conversation.append(article);
  if (entry.kind === 'user') nameMessage(article);
  if (!quiet && entry.kind === 'reply') announce('Reply received');
  if (entry.kind === 'error') announce(entry.text);
  welcome.hidden = true;
  loading.hidden = true;
  return article;
}


export { showTools };

// Puts at the top of a failed turn's article a plain explanation and a button for each way out
// ({label, run}); the program's own words move under a folded "Details" below them.
export function showWaysOut(article, text, choices) {
  const box = element('div', 'ways-out');
  box.append(element('p', 'ways-out-text', text));
  const row = element('div', 'ways-out-buttons');
  for (const { label, run } of choices) {
    const button = element('button', 'way-out', label);
    button.type = 'button';
    button.disabled = controlsDisabled;
    button.addEventListener('click', run);
    row.append(button);
  }
  box.append(row);
  article.querySelector('.who').after(box);
  const words = article.querySelector('.error-text');
  if (!words) return;
  const details = element('details', 'error-details');
  words.replaceWith(details);
  details.append(element('summary', '', 'Details'), words);
}

// Adds a download button to a notice's article.
export function offerDownload(article, label, run) {
  const button = element('button', 'download-old', label);
  button.type = 'button';
  button.addEventListener('click', run);
  article.append(button);
}

// Empties the conversation and shows the welcome text again (unless `welcome` is false: a
// conversation is about to be drawn).
export function clearConversation({ welcome: showWelcome = true } = {}) {
  drawings += 1;
  conversation.removeAttribute('aria-busy');
  conversation.replaceChildren();
  welcome.hidden = !showWelcome;
  loading.hidden = true;
}

// Resolves once none of `articles` waits for its code and maths to be typeset, or after `ms`.
function typesetOrLater(articles, ms) {
  const pending = () => [...articles].some((article) => article.dataset.typeset === 'pending');
  return new Promise((resolve) => {
    if (!pending()) {
      resolve();
      return;
    }
    const watch = new MutationObserver(() => {
      if (pending()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(conversation, { attributes: true, attributeFilter: ['data-typeset'], subtree: true });
    setTimeout(() => {
      watch.disconnect();
      resolve();
    }, ms);
  });
}

// Draws saved entries again (after a reload, or a conversation reopened), without announcing
// them. `render(entry)` returns an entry's detached article. The newest entries are drawn at
// once and the view put at the end; the older ones go in above them afterwards, a frame's worth
// at a time, newest first, once the newest are typeset (or a moment has passed), so the page
// opens at its latest message without waiting for a long conversation's start, and the newest
// replies are typeset first (the typesetter takes its jobs in the order the replies are drawn).
// The conversation is marked busy for screen readers meanwhile, and its replies are named once
// all are in place. Resolves once every entry is drawn, or the conversation was cleared
// meanwhile.
export async function redrawEntries(entries, render) {
  const generation = drawings;
  conversation.setAttribute('aria-busy', 'true');
  let oldest = null;
  let index = entries.length;
  try {
    while (index > 0) {
      const budget = frameSlice();
      const slice = () => {
        do {
          index -= 1;
          const article = render(entries[index]);
          article.querySelectorAll('button.retry, button.turn-action').forEach((button) => {
            button.disabled = controlsDisabled;
          });
          conversation.insertBefore(article, oldest);
          oldest = article;
        } while (index > 0 && !budget.full());
      };
      const first = oldest === null;
      if (first) {
        slice();
        welcome.hidden = true;
        loading.hidden = true;
        follower.jumpToEnd();
      } else {
        follower.keepPlace(slice);
      }
      if (index > 0) {
        await (first ? typesetOrLater(conversation.children, FIRST_TYPESET_WAIT_MS) : nextFrame());
        if (generation !== drawings) return;
      }
    }
  } finally {
    if (generation === drawings) {
      conversation.removeAttribute('aria-busy');
      nameEntries();
    }
  }
}

// The meter and, when it runs short, the line under it saying what to do.
export function showMeter(contentSize, searching) {
  const { text, level, advice } = meterReading(contentSize, searching);
  meter.textContent = text;
  meter.dataset.level = level;
  // The size the list of conversations gives, on hover.
  meter.title = Number.isInteger(contentSize)
    ? `${formatCount(contentSize)} characters in this conversation` : '';
  meterAdvice.textContent = advice;
  meterAdvice.dataset.level = level;
  meterAdvice.hidden = advice === '';
}

export function showModelBanner(shown) {
  banner.hidden = !shown;
}

// Names the model server and the model in the banner (each part stays hidden when unknown).
export function showModel({ base_url: baseUrl, model } = {}) {
  for (const [id, value] of [['model-base-url', baseUrl], ['model-name', model]]) {
    const known = typeof value === 'string' && value !== '';
    byId(id).textContent = known ? value : '';
    byId(id).parentElement.hidden = !known;
  }
}

// The user's own message brings the view to the end of the conversation, which it then follows.
// Replies and everything else are followed, or announced by the "New reply ↓" button when the
// reader has scrolled up, by follow.js on their own. Only the conversation scrolls, never the
// window (scrollIntoView would scroll both).
export const showEnd = () => follower.jumpToEnd();

// While a streamed turn runs, Stop takes Send's place until the returned function is called;
// `onStop` runs on a click. Focus on Send moves to Stop and back.
export function offerStop(onStop) {
  const focused = document.activeElement === send;
  send.hidden = true;
  stop.hidden = false;
  stop.disabled = false;
  if (focused) stop.focus();
  stop.addEventListener('click', onStop);
  return () => {
    stop.removeEventListener('click', onStop);
    const wasFocused = document.activeElement === stop;
    stop.hidden = true;
    send.hidden = false;
    if (wasFocused) controls.message.focus();
  };
}

// The first event of a streamed turn has come: the text itself shows progress from now on, so
// the waiting line and its timer go (the turn still counts as running).
export function showStreaming() {
  clearInterval(ticker);
  status.classList.add('streaming');
}

// While the page waits for a reply to begin, what the model is doing (turn_progress.js's
// WaitLine): {text, detail} in place of the waiting line's words and timer, or null for the plain
// waiting line. Screen readers heard "Waiting for the model…": the line, which changes every
// second, is not read out again.
export function showReading(line) {
  reading.hidden = line === null;
  status.classList.toggle('reading', line !== null);
  if (line === null) return;
  reading.querySelector('.reading-text').textContent = line.text;
  const detail = reading.querySelector('.reading-detail');
  detail.textContent = line.detail ?? '';
  detail.hidden = !line.detail;
}

// Says by the message box why what was asked did not happen (Enter while a reply streams),
// until the turn ends.
export function showHint(text) {
  hint.hidden = false;
  hint.textContent = text;
}

// The article of the latest message of the conversation, or null.
export const lastMessageArticle = () => [...conversation.querySelectorAll('.entry.user')].at(-1)
  ?? null;

// Shows the "Stop waiting" button until the returned function is called; `onStop` runs on a click.
export function offerStopWaiting(onStop) {
  stopWaiting.hidden = false;
  stopWaiting.addEventListener('click', onStop, { once: true });
  return () => {
    stopWaiting.removeEventListener('click', onStop);
    stopWaiting.hidden = true;
  };
}

export const messageText = () => controls.message.value;

export function setMessageText(text) {
  controls.message.value = text;
  fitMessageBox();
}

// Where the browser sizes the box to its text (CSS field-sizing), typing costs no layout here;
// elsewhere the box is measured on each change.
const SIZED_BY_CSS = CSS.supports('field-sizing', 'content');

export function fitMessageBox() {
  if (SIZED_BY_CSS) return;
  const box = controls.message;
  box.style.height = 'auto';
  box.style.height = `${Math.min(box.scrollHeight + 2, window.innerHeight * 0.4)}px`;
}

export function focusMessage() {
  controls.message.focus({ preventScroll: true });
}

// Tells whoever watches (the browser tests) that the page has finished starting.
export function markReady() {
  document.body.dataset.ready = 'true';
}
