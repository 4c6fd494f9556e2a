// Every change the page makes to its document: the conversation, the composer, the busy state,
// the meter, the banner. The other modules only build detached elements (conversation.js) or
// decide what to show.

import { renderEntry, showTools } from './conversation.js';
import { formatCount } from './ui.js';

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
const banner = byId('model-banner');
const status = byId('status');
const elapsed = byId('elapsed');
const send = byId('send');
const stopWaiting = byId('stop-waiting');

let controlsDisabled = false;
let ticker = null;

function formatElapsed(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, '0')} s`;
}

// Disables everything that adds to the transcript; a running turn also shows how long it has
// been waiting, since a model on a CPU can take minutes.
// `startedAt` (a Date.now() time) is when the turn began, for a turn taken up after a reload.
export function showBusy(busy, { turn = false, startedAt } = {}) {
  controlsDisabled = busy;
  for (const control of [send, controls.loadContext, controls.newConversation,
    ...conversation.querySelectorAll('button.retry')]) {
    control.disabled = busy;
  }
  clearInterval(ticker);
  status.classList.toggle('running', busy && turn);
  if (busy && turn) {
    const started = Math.min(startedAt ?? Date.now(), Date.now());
    const tick = () => {
      elapsed.textContent = formatElapsed(Math.floor((Date.now() - started) / 1000));
    };
    tick();
    ticker = setInterval(tick, 1000);
  }
}

// Appends the entry's article to the conversation and returns it.
export function showEntry(entry, { onRetry } = {}) {
  const article = renderEntry(entry, { onRetry });
  article.querySelectorAll('button.retry').forEach((button) => { button.disabled = controlsDisabled; });
  conversation.append(article);
  welcome.hidden = true;
  loading.hidden = true;
  return article;
}

export { showTools };

// Empties the conversation and shows the welcome text again (unless `welcome` is false: a
// conversation is about to be drawn).
export function clearConversation({ welcome: showWelcome = true } = {}) {
  conversation.replaceChildren();
  welcome.hidden = !showWelcome;
  loading.hidden = true;
}

// Marks the conversation as being redrawn, for screen readers; returns the function that ends it.
export function redrawing() {
  conversation.setAttribute('aria-busy', 'true');
  return () => conversation.removeAttribute('aria-busy');
}

export function showMeter(contentSize) {
  meter.textContent = contentSize === null ? ''
    : `${formatCount(contentSize)} characters in this conversation`;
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

// The user's message stays in view as it is sent; a reply is read from its top, so that is what
// comes into view; an error only needs to be seen.
export function scrollTo(article, kind) {
  const block = { message: 'end', reply: 'start' }[kind] ?? 'nearest';
  article.scrollIntoView({ block });
}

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

export function fitMessageBox() {
  const box = controls.message;
  box.style.height = 'auto';
  box.style.height = `${Math.min(box.scrollHeight + 2, window.innerHeight * 0.4)}px`;
}

export const focusMessage = () => controls.message.focus();

// Tells whoever watches (the browser tests) that the page has finished starting.
export function markReady() {
  document.body.dataset.ready = 'true';
}
