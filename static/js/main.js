// The study page: wires the controls to their actions and starts. One conversation with the
// program, kept across reloads of the tab.

import * as actions from './actions.js';
import { watchModelServer } from './model_status.js';
import { initConversations } from './conversations.js';
import { initNotes } from './notes.js';
import { warmUp } from './typesetter.js';
import * as session from './session.js';
import * as view from './view.js';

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
// Escape stops a streamed reply, as Stop does; in the notes panel it belongs to the panel.
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !event.defaultPrevented && !event.target.closest?.('#notes-panel')) {
    actions.stop();
  }
});
controls.loadContext.addEventListener('click', actions.loadContextFiles);
controls.download.addEventListener('click', actions.downloadConversation);
controls.newConversation.addEventListener('click', actions.newConversation);

// The banner names the model server and the model as the program reports them; without an
// answer it still reads as a sentence, naming neither.
watchModelServer({
  report: view.showModel, meterChanged: () => view.showMeter(session.contentSize()),
});
initNotes();
initConversations();
warmUp();
actions.resumeOrStart().finally(view.markReady);
view.focusMessage();
