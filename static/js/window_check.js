// Before a send: when the conversation, the new message and room for the answer would not fit
// the model's context window, the student is told so before anything is sent and offered the
// ways out of context_load.js (without the loaded files, searching the folder instead, a new
// conversation), or "Send anyway". The arithmetic is model_status.js's (sendFit).

import { waysOut } from './context_load.js';
import { ask } from './context_preview.js';
import {
  contextWindow, estimateTokens, replyRoom, sendFit, tokensNow,
} from './model_status.js';
import * as session from './session.js';
import { codePointLength, element } from './ui.js';

// Resolves to true when `message` may be sent: it fits, the window is unknown, or the student
// chose to send anyway. A way out chosen instead runs before this resolves to false (the message
// stays in, or goes back into, the message box).
export async function roomForMessage(message) {
  if (!session.active()) return true;
  const { tokens, estimate } = tokensNow(session.contentSize());
  const fit = sendFit({ conversation: tokens, estimate, window: contextWindow(),
    message: estimateTokens(codePointLength(message)), searching: session.searching(),
    reserve: replyRoom() });
  if (fit.fits) return true;
  const dialog = element('dialog', 'preview-dialog window-check');
  dialog.setAttribute('aria-labelledby', 'window-check-title');
  const title = element('h2', '', 'This message may not fit');
  title.id = 'window-check-title';
  dialog.append(title, element('p', 'preview-question', fit.text));
  const buttons = element('div', 'preview-buttons');
  const choices = waysOut(message, { failed: false }).map((way) => [
    element('button', 'way-out', way.label), way]);
  const send = element('button', 'danger', 'Send anyway');
  const cancel = element('button', '', 'Cancel');
  choices.push([send, 'send'], [cancel, null]);
  for (const [button] of choices) {
    button.type = 'button';
    buttons.append(button);
  }
  dialog.append(buttons);
  const answer = await ask(dialog, choices, null, choices[0][0]);
  if (answer === 'send') return true;
  if (answer !== null) await answer.run();
  return false;
}
