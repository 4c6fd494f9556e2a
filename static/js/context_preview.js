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
  document.body.append(dialog);
  return new Promise((resolve) => {
    const close = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener('click', () => close(false));
    load.addEventListener('click', () => close(true));
    dialog.addEventListener('cancel', (event) => { event.preventDefault(); close(false); });
    dialog.showModal();
    cancel.focus();
  });
}
