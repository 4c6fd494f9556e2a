// Every change the page makes to its document: the conversation, the composer, the busy state,
// the meter, the banner. The other modules only build detached elements (conversation.js) or
// decide what to show.

import { renderEntry, showTools } from './conversation.js';
import { formatCount, formatDuration } from './ui.js';

const byId = (id) => document.getElementById(id);
// The controls main.js wires to actions.
export const controls = {
  composer: byId('composer'), message: byId('message'), loadContext: byId('load-context'),
  download: byId('download'), newConversation: byId('new-conversation'),
};
const conversation = byId('conversation');
const welcome = byId('welcome');
const meter = byId('meter');
const banner = byId('model-banner');
const status = byId('status');
const elapsed = byId('elapsed');
const send = byId('send');
const stopWaiting = byId('stop-waiting');
const stop = byId('stop');

let controlsDisabled = false;
let ticker = null;

// Disables everything that adds to the transcript; a running turn also shows how long it has
// been waiting, since a model on a CPU can take minutes.
export function showBusy(busy, { turn = false } = {}) {
  controlsDisabled = busy;
  for (const control of [send, controls.loadContext, controls.newConversation,
    ...conversation.querySelectorAll('button.retry')]) {
    control.disabled = busy;
  }
  clearInterval(ticker);
  status.classList.toggle('running', busy && turn);
  status.classList.remove('streaming');
  if (busy && turn) {
    const started = Date.now();
    const tick = () => {
      elapsed.textContent = formatDuration(Math.floor((Date.now() - started) / 1000));
    };
    tick();
    ticker = setInterval(tick, 1000);
  }
}

// Appends an article to the conversation and returns it.
export function showArticle(article) {
  article.querySelectorAll('button.retry').forEach((button) => { button.disabled = controlsDisabled; });
  conversation.append(article);
  welcome.hidden = true;
  return article;
}

// Appends the entry's article to the conversation and returns it.
export const showEntry = (entry, { onRetry } = {}) => showArticle(renderEntry(entry, { onRetry }));

export { showTools };

// Empties the conversation and shows the welcome text again.
export function clearConversation() {
  conversation.replaceChildren();
  welcome.hidden = false;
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
