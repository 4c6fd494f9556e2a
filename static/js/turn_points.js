// Where a student's message of the page's entries stands in the program's transcript, and what
// a conversation continued from an earlier point is called: pure, so tested under node.

import { CONTEXT_INTRO } from './wire_texts.js';

// The suffix of a conversation continued from an earlier point of another, the old one kept.
export const EDITED_SUFFIX = ' (edited)';

const isQuestion = (message) => message?.role === 'user'
  && !(typeof message.content === 'string' && message.content.startsWith(CONTEXT_INTRO));

// The transcript index of the user message drawn as `entries[at]` (a user entry), or null when
// the transcript does not hold it (the program never got it). `messages` is the whole
// transcript. The page's user entries and the transcript's questions (its user messages other
// than context loads) go one for one, in order.
export function transcriptIndexOf(messages, entries, at) {
  const before = entries.slice(0, at).filter((entry) => entry?.kind === 'user').length;
  let seen = 0;
  for (let index = 0; index < messages.length; index += 1) {
    if (!isQuestion(messages[index])) continue;
    if (seen === before) return index;
    seen += 1;
  }
  return null;
}

// Whether `entries[at]` is the conversation's latest message: no user entry comes after it.
export const isLatestMessage = (entries, at) =>
  !entries.slice(at + 1).some((entry) => entry?.kind === 'user');

// The user entry a reply or failed turn at `entries[at]` answers, or undefined.
export const askedBefore = (entries, at) =>
  entries.slice(0, Math.max(at, 0)).findLast((entry) => entry?.kind === 'user');

// The title of a conversation continued from an earlier point of the one called `title`.
export const editedTitle = (title) => (title.endsWith(EDITED_SUFFIX) ? title
  : `${title}${EDITED_SUFFIX}`);
