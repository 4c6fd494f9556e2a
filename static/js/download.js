// "Download as Markdown": the conversation's transcript, as the program holds it, as one file.

import * as api from './api.js';
import { conversationMarkdown, downloadName, downloadText } from './export.js';
import { ensureSession, guarded } from './page_flow.js';
import * as session from './session.js';
import { SessionLost } from './session.js';

export function downloadConversation() {
  return guarded(async () => {
    await ensureSession();
    const { status, body } = await api.fetchHistory(session.id(), 0);
    if (status === 404) throw new SessionLost();
    downloadText(conversationMarkdown(body.messages ?? []), downloadName());
  });
}
