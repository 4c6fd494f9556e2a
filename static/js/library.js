// Every conversation the page has held, kept in the browser's IndexedDB so that it outlives the
// tab and the program: a short summary for the list, the entries the page drew, and the
// transcript as the history route gave it (without the system prompt, which the program adds to
// every session itself). The transcript is kept in pieces, one per read of the history, so a
// large loaded context is written once and never again.
//
// Every call returns a promise; it rejects when the browser has no IndexedDB, refuses to open it
// (private windows, blocked storage) or refuses a write (storage full, QuotaExceededError).

const DB_NAME = 'study-assistant';
const DB_VERSION = 1;
const SUMMARIES = 'summaries'; // {id, title, created, updated, size}
const CONVERSATIONS = 'conversations'; // {id, sessionId, created, entries, transcriptLength,
//                                          contentSize}
const TRANSCRIPTS = 'transcripts'; // {id, from, messages}: the entries from index `from` on
const ALL = [SUMMARIES, CONVERSATIONS, TRANSCRIPTS];

// Sent on the document once a change to the list of kept conversations is stored.
export const CHANGED_EVENT = 'conversations-changed';
const announce = () => document.dispatchEvent(new Event(CHANGED_EVENT));

let opening = null;

function openDatabase() {
  opening ??= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, DB_VERSION);
    request.onupgradeneeded = () => {
      const db = request.result;
      db.createObjectStore(SUMMARIES, { keyPath: 'id' });
      db.createObjectStore(CONVERSATIONS, { keyPath: 'id' });
      db.createObjectStore(TRANSCRIPTS, { keyPath: ['id', 'from'] });
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error('the conversation store is blocked by another tab'));
  });
  return opening;
}

// Runs `work(transaction)` in one transaction; resolves with the result of the request `work`
// returns (or undefined) once the transaction has completed, so a write that resolved is stored.
async function inTransaction(stores, mode, work) {
  const db = await openDatabase();
  return new Promise((resolve, reject) => {
    const transaction = db.transaction(stores, mode);
    let request = null;
    transaction.oncomplete = () => resolve(request?.result);
    transaction.onerror = () => reject(transaction.error);
    transaction.onabort = () => reject(transaction.error ?? new Error('the write was abandoned'));
    try {
      request = work(transaction) ?? null;
    } catch (error) {
      transaction.abort();
      reject(error);
    }
  });
}

const transcriptRange = (id) => IDBKeyRange.bound([id, 0], [id, Infinity]);

// Stores the conversation's summary and entries, replacing what was kept under its id.
// `searching` and `holdsContext` come back with the conversation when it is reopened: whether it
// searches the folder for each question, and whether it holds loaded files.
export async function saveConversation({ id, sessionId, title, created, updated, size, entries,
  transcriptLength, contentSize, searching = false, holdsContext = false }) {
  await inTransaction([SUMMARIES, CONVERSATIONS], 'readwrite', (transaction) => {
    transaction.objectStore(SUMMARIES).put({ id, title, created, updated, size });
    transaction.objectStore(CONVERSATIONS).put({
      id, sessionId, created, entries, transcriptLength, contentSize, searching, holdsContext,
    });
  });
  announce();
}

// Keeps the transcript entries from index `from` on.
export function appendTranscript(id, from, messages) {
  return inTransaction([TRANSCRIPTS], 'readwrite', (transaction) => {
    transaction.objectStore(TRANSCRIPTS).put({ id, from, messages });
  });
}

// Keeps `messages` as the whole transcript from index 1 on, in place of what was kept.
export function replaceTranscript(id, messages) {
  return inTransaction([TRANSCRIPTS], 'readwrite', (transaction) => {
    const store = transaction.objectStore(TRANSCRIPTS);
    store.delete(transcriptRange(id));
    if (messages.length > 0) store.put({ id, from: 1, messages });
  });
}

// Every kept conversation (as stored in CONVERSATIONS), for the search of the list.
export const allConversations = () => inTransaction([CONVERSATIONS], 'readonly',
  (transaction) => transaction.objectStore(CONVERSATIONS).getAll());

// The summaries, the most recently changed first.
export async function listConversations() {
  const summaries = await inTransaction([SUMMARIES], 'readonly',
    (transaction) => transaction.objectStore(SUMMARIES).getAll());
  return summaries.sort((a, b) => b.updated - a.updated);
}

// The kept conversation with that id (as stored in CONVERSATIONS), or undefined.
export const loadConversation = (id) => inTransaction([CONVERSATIONS], 'readonly',
  (transaction) => transaction.objectStore(CONVERSATIONS).get(id));

// The kept transcript of the conversation from index 1 on (the system prompt left out), in
// order. Rejects when a piece is missing (a write the browser refused).
export async function loadTranscript(id) {
  const pieces = await inTransaction([TRANSCRIPTS], 'readonly',
    (transaction) => transaction.objectStore(TRANSCRIPTS).getAll(transcriptRange(id)));
  const messages = [];
  for (const piece of pieces.sort((a, b) => a.from - b.from)) {
    if (piece.from !== messages.length + 1) throw new Error('part of the transcript was not kept');
    for (const message of piece.messages) messages.push(message);
  }
  return messages;
}

export async function deleteConversation(id) {
  await inTransaction(ALL, 'readwrite', (transaction) => {
    transaction.objectStore(SUMMARIES).delete(id);
    transaction.objectStore(CONVERSATIONS).delete(id);
    transaction.objectStore(TRANSCRIPTS).delete(transcriptRange(id));
  });
  announce();
}
