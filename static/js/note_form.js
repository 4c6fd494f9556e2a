// The small form of "Save as note": title, folder and tags, saved without the model through
// POST /api/notes (the same code as the model's tool). `onSaved(result)` gets the tool's result
// text once the note is written; the program's error shows in the form, which stays.

import * as api from './api.js';
import { failureText } from './outcomes.js';
import { fileNameFor, parseTags } from './note_suggest.js';
import { element } from './ui.js';

let forms = 0;

function field(form, label, value, name) {
  forms += 1;
  const id = `note-form-${name}-${forms}`;
  const row = element('div', 'note-form-row');
  const caption = element('label', '', label);
  caption.htmlFor = id;
  const input = element('input');
  input.id = id;
  input.name = name;
  input.value = value;
  input.autocomplete = 'off';
  row.append(caption, input);
  form.append(row);
  return input;
}

// Opens the form under `anchor` (an element of a reply): `note` holds {content, title, folder,
// tags} to start with, and `selected` whether the content is a selection of the reply. Returns
// the form; an open one of the same reply is replaced.
export function openNoteForm(anchor, note, { selected = false, onSaved }) {
  anchor.querySelector(':scope > .note-form')?.remove();
  const form = element('form', 'note-form');
  form.setAttribute('aria-label', 'Save as note');
  form.append(element('p', 'note-form-what', selected ? 'Save the selected text as a note'
    : 'Save this reply as a note'));
  const title = field(form, 'Title', note.title, 'title');
  const folder = field(form, 'Folder', note.folder, 'folder');
  const tags = field(form, 'Tags', (note.tags ?? []).join(', '), 'tags');
  tags.placeholder = 'comma-separated, optional';
  const problem = element('p', 'note-form-error');
  problem.setAttribute('role', 'alert');
  const buttons = element('div', 'note-form-buttons');
  const save = element('button', 'primary', 'Save');
  save.type = 'submit';
  const cancel = element('button', '', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', () => form.remove());
  buttons.append(save, cancel);
  form.append(problem, buttons);
  form.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    form.remove();
  });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    save.disabled = true;
    problem.textContent = '';
    try {
      const { status, body } = await api.saveNote({
        content: note.content, filename: fileNameFor(title.value.trim()),
        folder: folder.value.trim(), tags: parseTags(tags.value),
      });
      if (status === 200 && typeof body.result === 'string') {
        form.remove();
        onSaved(body.result);
        return;
      }
      problem.textContent = failureText(status, body);
    } catch (error) {
      problem.textContent = error.message;
    } finally {
      save.disabled = false;
    }
  });
  anchor.append(form);
  title.focus();
  title.select();
  return form;
}
