// The page's memory across reloads of the tab: the session id, how many transcript entries the
// page has accounted for, the conversation's size and the entries it has drawn.

const KEY = 'study-assistant.conversation';

export function freshState(sessionId) {
  return { sessionId, transcriptLength: 0, contentSize: 0, entries: [] };
}

export function loadState() {
  try {
    const state = JSON.parse(sessionStorage.getItem(KEY) ?? 'null');
    if (state && typeof state.sessionId === 'string' && Array.isArray(state.entries)) return state;
  } catch {
    // A damaged record is treated as none.
  }
  return null;
}

// Returns false when the browser refused to store it (storage full): the conversation goes on,
// but a reload would not bring all of it back. The older copy is then removed, so that a reload
// takes the conversation from IndexedDB (library.js) rather than from a copy that lacks its end.
export function saveState(state) {
  try {
    sessionStorage.setItem(KEY, JSON.stringify(state));
    return true;
  } catch {
    try {
      sessionStorage.removeItem(KEY);
    } catch {
      // Nothing more can be done; the notice says that a reload may lose part of it.
    }
    return false;
  }
}
