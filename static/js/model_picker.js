// The list of the models the server serves, opened from the model's name in the status line:
// choosing one makes every later request of the program ask for it (POST /api/model), and the
// status line shows the new state. A server that lists none takes any name typed.

import { chooseModel, fetchModel } from './api.js';
import { showReport } from './model_status.js';
import { failureText } from './outcomes.js';
import { element } from './ui.js';

const byId = (id) => document.getElementById(id);
let opener = null;
let picker = null;

function close({ focus = false } = {}) {
  if (!picker) return;
  picker.remove();
  picker = null;
  opener.setAttribute('aria-expanded', 'false');
  if (focus) opener.focus();
}

async function choose(model, problem) {
  problem.textContent = '';
  let reply;
  try {
    reply = await chooseModel(model);
  } catch (error) {
    problem.textContent = error.message;
    return;
  }
  if (reply.status !== 200) {
    problem.textContent = failureText(reply.status, reply.body);
    return;
  }
  showReport(reply.body);
  close({ focus: true });
}

function modelButton(id, current, problem) {
  const option = element('button', 'model-choice', id);
  option.type = 'button';
  option.setAttribute('aria-pressed', String(id === current));
  option.addEventListener('click', () => choose(id, problem));
  return option;
}

// Any name, for a server that lists no models.
function nameForm(current, problem) {
  const form = element('form', 'model-name-form');
  const label = element('label', 'visually-hidden', 'Model name');
  const input = element('input');
  input.id = 'model-name-input';
  label.htmlFor = input.id;
  input.value = current ?? '';
  input.autocomplete = 'off';
  input.spellcheck = false;
  const use = element('button', 'primary', 'Use');
  use.type = 'submit';
  form.append(label, input, use);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (input.value.trim() !== '') choose(input.value.trim(), problem);
  });
  return form;
}

function draw(report) {
  const ids = Array.isArray(report?.served_models)
    ? report.served_models.filter((id) => typeof id === 'string') : [];
  const problem = element('p', 'model-picker-error');
  problem.setAttribute('role', 'alert');
  picker.replaceChildren();
  if (ids.length > 0) {
    picker.append(element('p', 'model-picker-title', 'Models the server serves'));
    const list = element('div', 'model-choices');
    list.append(...ids.map((id) => modelButton(id, report.model, problem)));
    picker.append(list);
  } else {
    picker.append(element('p', 'model-picker-title', report?.reachable === false
      ? 'The model server is not answering. The model to ask for:'
      : 'The model server lists no models. The model to ask for:'),
    nameForm(report?.model, problem));
  }
  picker.append(problem);
  (picker.querySelector('[aria-pressed="true"], button, input') ?? picker).focus();
}

async function open() {
  if (picker) {
    close({ focus: true });
    return;
  }
  picker = element('div', 'model-picker');
  picker.id = 'model-picker';
  picker.setAttribute('role', 'dialog');
  picker.setAttribute('aria-label', 'Choose the model');
  picker.append(element('p', 'model-picker-title', 'Asking the program…'));
  picker.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    close({ focus: true });
  });
  opener.setAttribute('aria-expanded', 'true');
  opener.closest('.composer-inner').append(picker);
  const shown = picker;
  let report = null;
  try {
    const { status, body } = await fetchModel();
    if (status === 200) report = body;
  } catch {
    // Drawn as a server that lists none.
  }
  if (picker === shown) draw(report);
}

export function initModelPicker() {
  opener = byId('model-status');
  opener.setAttribute('role', 'button');
  opener.tabIndex = 0;
  opener.setAttribute('aria-haspopup', 'dialog');
  opener.setAttribute('aria-expanded', 'false');
  opener.addEventListener('click', open);
  opener.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    open();
  });
  document.addEventListener('pointerdown', (event) => {
    if (picker && !picker.contains(event.target) && !opener.contains(event.target)) close();
  });
}
