// Before a context load: what the program's preview says the load would add, each file with a
// box to tick, and a question when the ticked files would not fit what is left of the model's
// context window or would repeat a load already made.

import { element, formatCount } from './ui.js';

// The question to ask before loading, or null when the load can go ahead. `room` is what the
// model's context window has left beside the conversation and a reply, in tokens (`roomEstimate`
// when that is estimated), and `window` the whole window; both null when the model server does
// not say.
export function loadWarning(preview, room, window, roomEstimate = true) {
  const tokens = preview.estimated_tokens;
  const about = preview.token_count === 'model server' ? '' : 'about ';
  const reasons = [];
  if (Number.isInteger(room) && Number.isInteger(window) && Number.isInteger(tokens)
    && tokens > room) {
    const left = room > 0 ? `room for ${roomEstimate ? 'about ' : ''}${formatCount(room)} more`
      : 'no room left';
    reasons.push(`These files are ${about}${formatCount(tokens)} tokens; the model's `
      + `${formatCount(window)}-token window has ${left} beside this conversation and a reply. `
      + 'Every later message would fail.');
  }
  if (preview.already_loaded) {
    reasons.push('These files are already loaded in this conversation; loading them again puts '
      + 'them in twice.');
  }
  return reasons.length === 0 ? null : `${reasons.join(' ')} Load anyway?`;
}

// The files a load reads (the others are skipped whatever is chosen).
export const readableFiles = (preview) => preview.files.filter((file) => !file.skipped);

// The preview of a load of the files whose paths `chosen` (a Set) holds: the preview's count
// shared among the files by their characters (so it is an estimate unless all are chosen).
export function chosenPreview(preview, chosen) {
  const files = readableFiles(preview);
  const all = files.every((file) => chosen.has(file.path));
  if (all) return { ...preview, chosen: files.length, all };
  const characters = (list) => list.reduce((sum, file) => sum + file.characters, 0);
  const picked = files.filter((file) => chosen.has(file.path));
  const whole = characters(files);
  const share = whole === 0 ? 0 : characters(picked) / whole;
  return {
    ...preview, chosen: picked.length, all,
    characters: Math.ceil(preview.characters * share),
    estimated_tokens: Math.ceil(preview.estimated_tokens * share),
    token_count: 'estimate',
  };
}

// A file's share of the preview's tokens.
export function fileTokens(preview, file) {
  const whole = readableFiles(preview).reduce((sum, each) => sum + each.characters, 0);
  return whole === 0 ? 0 : Math.ceil((preview.estimated_tokens * file.characters) / whole);
}

// The text of a folder over which, when the model's window is unknown, searching comes first.
export const SEARCH_FIRST_CHARACTERS = 100 * 1000;

// Whether searching the folder comes first: the files would take more than a third of what is
// left of the window (`left`, tokens, null when unknown), or, the window unknown, they are long.
export function searchComesFirst(preview, left) {
  if (Number.isInteger(left)) return preview.estimated_tokens * 3 > left;
  return preview.characters > SEARCH_FIRST_CHARACTERS;
}

// The line under the list: what the ticked files take against what is left.
function totalText(preview, room, roomEstimate) {
  const about = preview.token_count === 'model server' ? '' : 'about ';
  const files = preview.all ? `${formatCount(preview.files.length)} files`
    : `${formatCount(preview.chosen)} of ${formatCount(readableFiles(preview).length)} files`;
  let text = `${files}, ${formatCount(preview.characters)} characters, ${about}`
    + `${formatCount(preview.estimated_tokens)} tokens`;
  if (Number.isInteger(room)) {
    text += `; ${roomEstimate ? 'about ' : ''}${formatCount(Math.max(room, 0))} left in the window`;
  }
  return `${text}.`;
}

// Offers searching the folder for each question beside the whole load, first when `first`, with
// a box to tick for each file (all ticked); `fit` is {room, window, roomEstimate} (see
// loadWarning). Resolves to {choice: 'search', 'load' or null (Cancel), paths}: the ticked
// files' paths, or null when all are ticked.
export function offerSearch(preview, fit, first) {
  const { room = null, window = null, roomEstimate = true } = fit ?? {};
  const dialog = element('dialog', 'preview-dialog');
  dialog.setAttribute('aria-labelledby', 'preview-title');
  dialog.append(element('h2', '', 'Load the context files?'));
  dialog.firstChild.id = 'preview-title';
  const question = element('p', 'preview-question');
  const total = element('p', 'preview-total');
  total.setAttribute('aria-live', 'polite');
  const chosen = new Set(readableFiles(preview).map((file) => file.path));
  const list = fileList(preview, chosen, () => update());
  dialog.append(question, total, element('p', 'preview-note', 'Searching sends only the '
    + 'passages that match each question, within the window.'), list);
  const buttons = element('div', 'preview-buttons');
  // The first choice is the one the page recommends, and looks it.
  const search = element('button', first ? 'primary' : '', 'Search the folder for each question');
  const load = element('button');
  const cancel = element('button', '', 'Cancel');
  for (const button of [search, load, cancel]) button.type = 'button';
  buttons.append(...(first ? [search, load, cancel] : [load, search, cancel]));
  dialog.append(buttons);
  const update = () => {
    const picked = chosenPreview(preview, chosen);
    const warning = loadWarning(picked, room, window, roomEstimate);
    question.textContent = warning ?? '';
    question.hidden = warning === null;
    total.textContent = totalText(picked, room, roomEstimate);
    total.dataset.over = String(Number.isInteger(room) && picked.estimated_tokens > room);
    // With a warning the load is the risky choice, named as the warning asks.
    load.className = warning ? 'danger' : '';
    let label = picked.all ? 'Load everything' : 'Load the ticked files';
    if (warning) label = 'Load anyway';
    load.textContent = label;
    load.disabled = picked.chosen === 0;
    search.disabled = picked.chosen === 0;
  };
  update();
  const paths = () => (chosenPreview(preview, chosen).all ? null
    : readableFiles(preview).map((file) => file.path).filter((path) => chosen.has(path)));
  return ask(dialog, [[search, 'search'], [load, 'load'], [cancel, null]], null,
    first ? search : load).then((choice) => ({ choice, paths: choice === null ? null : paths() }));
}

// The files, each with its tokens and a box to tick (`chosen` holds the ticked paths;
// `changed()` runs on each tick); skipped files say why and have none.
function fileList(preview, chosen, changed) {
  const list = element('ul', 'preview-files');
  for (const file of preview.files) {
    const item = element('li', file.skipped ? 'skipped' : '');
    if (file.skipped) {
      item.append(element('code', '', file.path));
      item.append(element('span', 'preview-size', ` skipped: ${file.skipped}`));
      list.append(item);
      continue;
    }
    const label = element('label', 'preview-file');
    const box = element('input');
    box.type = 'checkbox';
    box.checked = chosen.has(file.path);
    box.addEventListener('change', () => {
      if (box.checked) chosen.add(file.path);
      else chosen.delete(file.path);
      changed();
    });
    label.append(box, element('code', '', file.path),
      element('span', 'preview-size', ` about ${formatCount(fileTokens(preview, file))} tokens`));
    item.append(label);
    list.append(item);
  }
  return list;
}

// Shows `dialog` as a modal and resolves to the answer of the button chosen (`choices`: pairs of
// a button and its answer), or to `dismissed` when it is closed with Escape; `focused` has the
// focus first.
export function ask(dialog, choices, dismissed, focused) {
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
