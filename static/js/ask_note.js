// "Ask about this note": a note of the Notes panel loaded into a conversation as a context file
// is (POST /api/context with "note"), so the student can question their own notes. A
// conversation that holds nothing yet takes it; otherwise the student chooses a new one or this
// one.

import * as api from './api.js';
import { errorEntry } from './entries.js';
import { contextNotice, failureText } from './outcomes.js';
import {
  add, ensureSession, guarded, isBusy, saveAndShowSize, startConversation, whileBusy,
} from './page_flow.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import { element } from './ui.js';
import * as view from './view.js';
import { UNKNOWN_SESSION } from './wire_texts.js';

const holdsSomething = () => session.active()
  && (session.entries().length > 0 || session.transcriptLength() > 1);

function askInto(path, fresh) {
  return guarded(async () => {
    if (isBusy()) return;
    await whileBusy(async () => {
      if (fresh) await startConversation();
      else await ensureSession();
      const { status, body } = await api.loadNoteAsContext(session.id(), path);
      if (status === 404 && body?.error === UNKNOWN_SESSION) throw new SessionLost();
      if (status !== 200) {
        add(errorEntry(failureText(status, body)));
        return;
      }
      add(contextNotice(body));
      if (body.loaded) await session.catchUp();
      saveAndShowSize();
    });
    const narrow = window.matchMedia('(max-width: 60rem)').matches;
    if (narrow) document.getElementById('notes-close')?.click();
    view.focusMessage();
  });
}

// Under the button: "New conversation" or "This conversation".
function offerChoice(anchor, path) {
  anchor.parentElement.querySelector('.ask-choice')?.remove();
  const choice = element('div', 'ask-choice');
  choice.setAttribute('role', 'group');
  choice.setAttribute('aria-label', 'Ask about this note in');
  const fresh = element('button', 'primary', 'New conversation');
  fresh.type = 'button';
  const here = element('button', '', 'This conversation');
  here.type = 'button';
  const go = (isFresh) => () => {
    choice.remove();
    askInto(path, isFresh);
  };
  fresh.addEventListener('click', go(true));
  here.addEventListener('click', go(false));
  choice.append(element('span', 'ask-choice-text', 'Ask in:'), fresh, here);
  anchor.after(choice);
  fresh.focus();
}

export function initAskNote() {
  document.addEventListener('ask-about-note', (event) => {
    const { path, button } = event.detail;
    if (holdsSomething()) offerChoice(button, path);
    else askInto(path, false);
  });
}
