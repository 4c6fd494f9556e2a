// The study page: wires the controls to their actions and starts. One conversation with the
// program, kept across reloads of the tab.

import { initAskNote } from './ask_note.js';
import { loadContextFiles } from './context_load.js';
import { initConversations } from './conversations.js';
import { downloadConversation } from './download.js';
import { initModelPicker } from './model_picker.js';
import { watchModelServer } from './model_status.js';
import { newConversation } from './new_conversation.js';
import { initNotes } from './notes.js';
import { guarded } from './page_flow.js';
import { initReplyActions } from './reply_actions.js';
import { warmUp } from './typesetter.js';
import * as session from './session.js';
import { resumeOrStart } from './take_up.js';
import { sendMessage, stop, submit } from './turn.js';
import * as view from './view.js';

const { controls } = view;
controls.composer.addEventListener('submit', (event) => {
  event.preventDefault();
  submit();
});
controls.message.addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
    event.preventDefault();
    submit();
  }
});
controls.message.addEventListener('input', view.fitMessageBox);
// Escape stops a streamed reply, as Stop does; in the notes panel it belongs to the panel.
document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && !event.defaultPrevented && !event.target.closest?.('#notes-panel')) {
    stop();
  }
});
controls.loadContext.addEventListener('click', loadContextFiles);
controls.download.addEventListener('click', downloadConversation);
controls.newConversation.addEventListener('click', newConversation);

// The banner names the model server and the model as the program reports them; without an
// answer it still reads as a sentence, naming neither.
watchModelServer({
  report: view.showModel,
  meterChanged: () => view.showMeter(session.contentSize(), session.searching()),
  conversation: () => ({ sessionId: session.active() ? session.id() : null,
    holdsContext: session.holdsContext() }),
});
initReplyActions({ send: (text, options) => guarded(() => sendMessage(text, options)) });
initModelPicker();
initNotes();
initAskNote();
initConversations();
warmUp();
resumeOrStart().finally(view.markReady);
view.focusMessage();
