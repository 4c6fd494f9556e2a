// The "Saved: <path>" line under a reply, with the path as a link that opens the note in the
// notes panel (notes.js listens for the 'open-note' event it sends).

import { element } from './ui.js';

const SAVED_LABEL = 'Saved: ';

// The list item for a tool result {ok, text} that saved a note, or null for any other result.
export function savedNoteItem(tool) {
  if (!tool.ok || !tool.text.startsWith(SAVED_LABEL)) return null;
  const path = tool.text.slice(SAVED_LABEL.length);
  const item = element('li', 'tool-ok', SAVED_LABEL);
  const link = element('a', 'saved-note', path);
  link.href = '#notes';
  link.title = 'Show this note in the notes panel';
  link.addEventListener('click', (event) => {
    event.preventDefault();
    link.dispatchEvent(new CustomEvent('open-note', { bubbles: true, detail: { path } }));
  });
  item.append(link);
  return item;
}
