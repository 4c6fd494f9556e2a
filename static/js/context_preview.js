// Before a context load: what the program's preview says the load would add, and a question
// when it would not fit the model's context window or would repeat a load already made.

import { element, formatCount } from './ui.js';

// The question to ask before loading, or null when the load can go ahead. `window` is the
// model's context window in tokens, or null when the model server does not say.
export function loadWarning(preview, window) {
  const tokens = preview.estimated_tokens;
  const about = preview.token_count === 'model server' ? '' : 'about ';
  const reasons = [];
  if (Number.isInteger(window) && Number.isInteger(tokens) && tokens > window) {
    reasons.push(`These files are ${about}${formatCount(tokens)} tokens; this model holds `
      + `${formatCount(window)}. Every later message would fail.`);
  }
  if (preview.already_loaded) {
    reasons.push('These files are already loaded in this conversation; loading them again puts '
      + 'them in twice.');
  }
  return reasons.length === 0 ? null : `${reasons.join(' ')} Load anyway?`;
}

// The text of a folder over which, when the model's window is unknown, searching comes first.
export const SEARCH_FIRST_CHARACTERS = 100 * 1000;

// Whether searching the folder comes first: the files would take more than a third of what is
// left of the window (`left`, tokens, null when unknown), or, the window unknown, they are long.
export function searchComesFirst(preview, left) {
  if (Number.isInteger(left)) return preview.estimated_tokens * 3 > left;
  return preview.characters > SEARCH_FIRST_CHARACTERS;
}

// Offers searching the folder for each question beside the whole load, first when `first`;
// resolves to 'search', 'load' or null (Cancel).
export function offerSearch(preview, question, first) {
  const dialog = element('dialog', 'preview-dialog');
  dialog.setAttribute('aria-labelledby', 'preview-title');
  const about = preview.token_count === 'model server' ? '' : 'about ';
  dialog.append(element('h2', '', 'Load the context files?'));
  dialog.firstChild.id = 'preview-title';
  if (question) dialog.append(element('p', 'preview-question', question));
  dialog.append(element('p', 'preview-total', `${formatCount(preview.files.length)} files, `
    + `${formatCount(preview.characters)} characters, ${about}${formatCount(preview.estimated_tokens)} tokens. `
    + 'Searching sends only the passages that match each question, within the window.'));
  dialog.append(fileList(preview.files));
  const buttons = element('div', 'preview-buttons');
  // The first choice is the one the page recommends, and looks it.
  const search = element('button', first ? 'primary' : '', 'Search the folder for each question');
  // With a warning the whole load is the risky choice, named as the warning asks.
  const load = element('button', question ? 'danger' : '', question ? 'Load anyway'
    : 'Load everything');
  const cancel = element('button', '', 'Cancel');
  for (const button of [search, load, cancel]) button.type = 'button';
  buttons.append(...(first ? [search, load, cancel] : [load, search, cancel]));
  dialog.append(buttons);
  return ask(dialog, [[search, 'search'], [load, 'load'], [cancel, null]], null,
    first ? search : load);
}

function fileList(files) {
  const list = element('ul', 'preview-files');
  for (const file of files) {
    const item = element('li', file.skipped ? 'skipped' : '');
    item.append(element('code', '', file.path));
    item.append(element('span', 'preview-size', file.skipped
      ? ` skipped: ${file.skipped}` : ` ${formatCount(file.characters)} characters`));
    list.append(item);
  }
  return list;
}

// Asks with a modal dialog; resolves to true when the user chooses to load.
export function askBeforeLoading(preview, question) {
  const dialog = element('dialog', 'preview-dialog');
  dialog.setAttribute('aria-labelledby', 'preview-title');
  const about = preview.token_count === 'model server' ? '' : 'about ';
  dialog.append(element('h2', '', 'Load the context files?'));
  dialog.firstChild.id = 'preview-title';
  dialog.append(element('p', 'preview-question', question));
  dialog.append(element('p', 'preview-total', `${formatCount(preview.files.length)} files, `
    + `${formatCount(preview.characters)} characters, ${about}${formatCount(preview.estimated_tokens)} tokens:`));
  dialog.append(fileList(preview.files));
  const buttons = element('div', 'preview-buttons');
  const cancel = element('button', '', 'Cancel');
  const load = element('button', 'danger', 'Load anyway');
  cancel.type = 'button';
  load.type = 'button';
  buttons.append(cancel, load);
  dialog.append(buttons);
  return ask(dialog, [[cancel, false], [load, true]], false, cancel);
}

// Shows `dialog` as a modal and resolves to the answer of the button chosen (`choices`: pairs of
// a button and its answer), or to `dismissed` when it is closed with Escape; `focused` has the
// focus first.
function ask(dialog, choices, dismissed, focused) {
  document.body.append(dialog);
  return new Promise((resolve) => {
    const close = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    for (const [button, answer] of choices) button.addEventListener('click', () => close(answer));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); close(dismissed); });
    dialog.showModal();
    focused.focus();
  });
}
