// When a conversation no longer fits in the model's context window: the plain message, and the
// dialogue to continue with once the loaded context files are left out.

import { formatCount } from './ui.js';
// How the program's description of every such failure begins, and the texts of the two messages
// a context load appends.
import {
  CONTEXT_ACK, CONTEXT_INTRO, CONTEXT_OVERFLOW_PREFIX as OVERFLOW_PREFIX,
} from './wire_texts.js';

// The header line that starts each loaded file's block in the context message.
const FILE_HEADER = /^--- FILE: (.*) ---$/;

// The paths of the files a context message holds, in the order they were loaded; null when
// `content` is not a context message. A file's block starts the text or follows an empty line.
export function loadedFiles(content) {
  if (typeof content !== 'string' || !content.startsWith(CONTEXT_INTRO)) return null;
  const lines = content.slice(CONTEXT_INTRO.length).split('\n');
  const files = [];
  lines.forEach((line, index) => {
    const match = FILE_HEADER.exec(line);
    if (match && (index === 0 || lines[index - 1] === '')) files.push(match[1]);
  });
  return files;
}

export const isOverflow = (text) => typeof text === 'string' && text.includes(OVERFLOW_PREFIX);

// The window the program's description names ("... window of 8192 tokens ..."), or null.
export function windowInText(text) {
  const match = /context window of (\d+) tokens/.exec(text);
  return match ? Number(match[1]) : null;
}

export function overflowMessage(window) {
  return Number.isInteger(window)
    ? `This conversation no longer fits in the model's context window (${formatCount(window)} tokens).`
    : "This conversation no longer fits in the model's context window (the model server does not "
      + 'say how large it is).';
}

// The transcript's messages to continue with: all but the system message, each loaded context
// (its message and the acknowledgement after it), and the failed question with whatever the
// turn added after it (`failed`: there is one; false before a send, when the last question was
// answered).
export function dialogueWithoutContext(messages, { failed = true } = {}) {
  let end = messages.length;
  if (failed) {
    while (end > 0 && messages[end - 1].role !== 'user') end -= 1;
    end -= 1;
  }
  const kept = [];
  for (let i = 0; i < end; i += 1) {
    const message = messages[i];
    if (message.role === 'system') continue;
    const isContext = message.role === 'user' && typeof message.content === 'string'
      && message.content.startsWith(CONTEXT_INTRO);
    if (isContext) {
      if (messages[i + 1]?.role === 'assistant' && messages[i + 1].content === CONTEXT_ACK) i += 1;
      continue;
    }
    kept.push(message);
  }
  return kept;
}

// The page's entries to keep in the continued conversation: those before the failed question
// (all of them when `failed` is false), without the notices of context loads.
export function entriesWithoutContext(entries, { failed = true } = {}) {
  let end = entries.length;
  if (failed) {
    while (end > 0 && entries[end - 1].kind !== 'user') end -= 1;
    end -= 1;
  }
  return entries.slice(0, Math.max(0, end)).filter((entry) => entry.kind !== 'notice');
}
