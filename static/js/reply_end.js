// What a reply shows under its answer: the speed it was written at, in small print ("14 tokens/s"),
// and, when the model was cut off, a mark that says so with Continue and the ways out of a full
// window. An entry keeps what is shown (entries.js: tokensPerSecond, cutOff), so a reload and
// the list of conversations show the same. The buttons show under the latest entry only
// (app.css): Continue asks the model to go on with the latest reply.

import { CONTINUE_MESSAGE, cutOffText, speedText } from './turn_progress.js';
import { element } from './ui.js';

// What the buttons do, set by turn.js: `send(text)` sends a message; `waysOut()` lists the ways
// out of a full window ({label, run}).
let actions = { send: () => {}, waysOut: () => [] };

export function onReplyEnd(handlers) {
  actions = handlers;
}

function button(label, run) {
  const made = element('button', 'way-out', label);
  made.type = 'button';
  made.addEventListener('click', run);
  return made;
}

// The mark under a reply that was cut off: `cutOff` is 'window' (the window is full) or
// 'limit' (the model reached its length limit).
function cutOffMark(cutOff) {
  const mark = element('div', 'cut-off');
  mark.append(element('p', 'cut-off-text', cutOffText(cutOff === 'window')));
  const row = element('div', 'cut-off-actions');
  row.append(button('Continue', () => actions.send(CONTINUE_MESSAGE)));
  if (cutOff === 'window') {
    for (const { label, run } of actions.waysOut()) row.append(button(label, run));
  }
  mark.append(row);
  return mark;
}

// Draws (again) what goes under the answer of the reply `entry` drawn as `article`.
export function showReplyEnd(article, entry) {
  article.querySelector(':scope > .reply-end')?.remove();
  const speed = speedText(entry.tokensPerSecond);
  const cutOff = entry.cutOff === 'window' || entry.cutOff === 'limit' ? entry.cutOff : null;
  if (speed === null && cutOff === null) return;
  const end = element('div', 'reply-end');
  if (cutOff !== null) end.append(cutOffMark(cutOff));
  if (speed !== null) end.append(element('p', 'reply-speed', speed));
  const body = article.querySelector(':scope > .reply-body, :scope > .empty-reply');
  if (body) body.after(end);
  else article.append(end);
}
