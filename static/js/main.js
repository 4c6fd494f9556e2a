// The study page: wires the controls to their actions and starts. One conversation with the
// program, kept across reloads of the tab.

import * as actions from './actions.js';
import { initNotes } from './notes.js';
import { warmUp } from './typesetter.js';
import * as view from './view.js';

// The model the program asks its model server for.
const MODEL_NAME = 'nvidia/nemotron-3-nano-4b';

const { controls } = view;
controls.composer.addEventListener('submit', (event) => {
  event.preventDefault();
  actions.submit();
});
controls.message.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    actions.submit();
  }
});
controls.message.addEventListener('input', view.fitMessageBox);
controls.loadContext.addEventListener('click', actions.loadContextFiles);
controls.download.addEventListener('click', actions.downloadConversation);
controls.newConversation.addEventListener('click', actions.newConversation);

view.showModelName(MODEL_NAME);
initNotes();
warmUp();
actions.resumeOrStart().finally(view.markReady);
view.focusMessage();
