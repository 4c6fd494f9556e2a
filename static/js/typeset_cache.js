// Typeset code and maths kept in the browser's IndexedDB, so that a reload shows the newest
// replies typeset at once instead of waiting until the typesetting worker has loaded its
// libraries (most of the page's weight) and done them again. An answer is kept under its job
// ({kind: 'code', source, language} or {kind: 'math', tex, display}); only answers with HTML are kept, so
// a job that took too long is tried again. Beyond KEPT_ANSWERS the oldest are dropped.
//
// Nothing here rejects: without IndexedDB, or when it refuses a write (storage full), it is a
// cache that holds nothing, and every job goes to the worker. Safe to call at any time.

const DB_NAME = 'study-assistant-typeset';
const STORE = 'answers'; // {key, html, language, stored}
const KEPT_ANSWERS = 2000;

let opening = null;
// The oldest answers are dropped once per page, after its first new answer.
let trimmed = false;

function openDatabase() {
  opening ??= new Promise((resolve, reject) => {
    const request = indexedDB.open(DB_NAME, 1);
    request.onupgradeneeded = () => {
      request.result.createObjectStore(STORE, { keyPath: 'key' }).createIndex('stored', 'stored');
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error('the typeset answers are blocked by another tab'));
  });
  return opening;
}

// Opens the store ahead of the first job, so that a reload's first look-ups wait for nothing.
export function openEarly() {
  openDatabase().catch(() => {});
}

// A code block's language, when its fence named one, is part of its key.
function keyOf(job) {
  if (job.kind !== 'code') return `math\n${job.display ? 'display' : 'inline'}\n${job.tex}`;
  return job.language ? `code:${job.language}\n${job.source}` : `code\n${job.source}`;
}

// Resolves to the answer kept for `job` ({html, language}), or null.
export async function recall(job) {
  try {
    const db = await openDatabase();
    return await new Promise((resolve) => {
      const request = db.transaction(STORE).objectStore(STORE).get(keyOf(job));
      request.onsuccess = () => {
        const kept = request.result;
        resolve(kept ? { html: kept.html, language: kept.language ?? null } : null);
      };
      request.onerror = () => resolve(null);
    });
  } catch {
    return null;
  }
}

function dropOldest(store) {
  const counting = store.count();
  counting.onsuccess = () => {
    let excess = counting.result - KEPT_ANSWERS;
    if (excess <= 0) return;
    store.index('stored').openCursor().onsuccess = ({ target }) => {
      const cursor = target.result;
      if (!cursor || excess <= 0) return;
      cursor.delete();
      excess -= 1;
      cursor.continue();
    };
  };
}

// Keeps the worker's `answer` to `job` when it has HTML.
export async function keep(job, answer) {
  if (typeof answer.html !== 'string') return;
  try {
    const db = await openDatabase();
    const store = db.transaction(STORE, 'readwrite').objectStore(STORE);
    store.put({ key: keyOf(job), html: answer.html, language: answer.language ?? null,
      stored: Date.now() });
    if (!trimmed) {
      trimmed = true;
      dropOldest(store);
    }
  } catch {
    // Kept or not, the answer is shown.
  }
}

// Drops every kept answer: they hold pieces of the conversations (code, formulas), so deleting
// a conversation drops them too; the others are typeset again when next drawn. Resolves once
// they are gone (or could not be dropped).
export async function forgetAll() {
  try {
    const db = await openDatabase();
    await new Promise((resolve) => {
      const transaction = db.transaction(STORE, 'readwrite');
      transaction.objectStore(STORE).clear();
      transaction.oncomplete = resolve;
      transaction.onerror = resolve;
      transaction.onabort = resolve;
    });
  } catch {
    // Nothing kept, or nothing to be done.
  }
}
