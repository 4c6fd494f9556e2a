// What the page says about the program's answers: the error text of a failed request and the
// notice after loading the context. Pure functions of the replies, so they are tested without a
// browser.

import { errorEntry, noticeEntry } from './entries.js';
import { MODEL_UNREACHABLE_PREFIX } from './wire_texts.js';

export const SESSION_LOST = 'The program no longer knows this conversation (it has probably been '
  + 'restarted), so a new one has been started.';

// The text of a reply that is not a success: the program's own error, else `otherwise(status)`,
// a sentence that names the status.
export function failureText(status, body, otherwise = programStatus) {
  return typeof body?.error === 'string' ? body.error : otherwise(status);
}

function programStatus(status) {
  return `The program answered with status ${status}.`;
}

// Whether the failure says the model server is down (the page then shows its banner).
export const isModelDown = (text) => text.includes(MODEL_UNREACHABLE_PREFIX);

// The entry that stands for a chat turn that got no reply. `retryText` is the message to send
// again, or undefined when sending it again cannot help (the program refused it as it is).
export function failedTurnEntry({ status, body, error }, message) {
  if (error) return errorEntry(error.message, { retryText: message });
  return errorEntry(failureText(status, body), { retryText: status === 400 ? undefined : message });
}

// The notice after a context load answered with 200: the program's message and, when the
// program lists them, the files it skipped and why.
export function contextNotice(body) {
  const skipped = Array.isArray(body.skipped) ? body.skipped : [];
  const details = skipped.map((file) => `${file?.path ?? '?'}: ${file?.reason ?? 'skipped'}`);
  let text = String(body.message ?? '');
  if (details.length > 0) {
    text += ` ${details.length === 1 ? 'One file was' : `${details.length} files were`} skipped:`;
  }
  return noticeEntry(body.loaded && details.length === 0 ? 'info' : 'warning', text, details);
}
