// A new conversation: from the button, or as a way out of a turn that no longer fits, when the
// previous one can still be downloaded. The old one stays in the list of conversations.

import * as api from './api.js';
import { noticeEntry } from './entries.js';
import { conversationMarkdown, downloadName, downloadText } from './export.js';
import { add, guarded, isBusy, startConversation } from './page_flow.js';
import * as session from './session.js';
import { SessionLost } from './session.js';
import * as view from './view.js';

export function newConversation() {
  return guarded(async () => {
    if (isBusy()) return;
    await startConversation();
    view.focusMessage();
  });
}

// A new conversation; the old one stays on the program until it stops, and can be downloaded.
export async function startOverKeepingOld() {
  const oldId = session.id();
  await startConversation();
  const notice = add(noticeEntry('info',
    'Started a new conversation. The previous one is kept until the program stops.'));
  view.offerDownload(notice, 'Download the previous conversation', async () => {
    const { status, body } = await api.fetchHistory(oldId, 0);
    if (status !== 200) throw new SessionLost();
    downloadText(conversationMarkdown(body.messages ?? []), downloadName());
  });
  view.focusMessage();
}
