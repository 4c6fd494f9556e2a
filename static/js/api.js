// The program's JSON routes. Every call resolves to {status, body}; a failure to reach the
// program at all rejects with an UnreachableError, so callers can tell it from a model failure,
// and a call given a time limit rejects with a TimedOutError once it has passed. A call given an
// AbortSignal is cancelled with it and rejects with the signal's reason.

export class UnreachableError extends Error {
  constructor(cause) {
    super('The study assistant program is not answering on this address. Is it still running?');
    this.name = 'UnreachableError';
    this.cause = cause;
  }
}

export class TimedOutError extends Error {
  constructor(seconds) {
    super(`The program did not answer within ${seconds} s, so the page stopped waiting.`);
    this.name = 'TimedOutError';
  }
}

async function call(method, path, payload, { timeoutMs, signal } = {}) {
  const init = { method, headers: { Accept: 'application/json' }, cache: 'no-store' };
  if (payload !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(payload);
  }
  const abort = new AbortController();
  init.signal = abort.signal;
  const timer = timeoutMs ? setTimeout(() => abort.abort(), timeoutMs) : null;
  const cancel = () => abort.abort();
  signal?.addEventListener('abort', cancel, { once: true });
  try {
    let reply;
    try {
      signal?.throwIfAborted();
      reply = await fetch(path, init);
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (abort.signal.aborted) throw new TimedOutError(timeoutMs / 1000);
      throw new UnreachableError(error);
    }
    let body = {};
    try {
      body = await reply.json();
    } catch {
      // A reply that is not JSON (a proxy page, a crash, a time-out while reading it) is
      // reported by its status alone.
      if (signal?.aborted) throw signal.reason;
      if (abort.signal.aborted) throw new TimedOutError(timeoutMs / 1000);
    }
    return { status: reply.status, body };
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener('abort', cancel);
  }
}

export const createSession = () => call('POST', '/api/session', {});

export function fetchHistory(sessionId, since) {
  const query = since > 0 ? `?since=${since}` : '';
  return call('GET', `/api/history/${encodeURIComponent(sessionId)}${query}`);
}

// The final replies of the transcript from index `since` on, rendered:
// {replies: [{index, html, code_languages}]} (code_languages only for replies with code).
export function fetchRendered(sessionId, since) {
  const query = since > 0 ? `?since=${since}` : '';
  return call('GET', `/api/history/${encodeURIComponent(sessionId)}/rendered${query}`);
}

// Whether a chat turn is running on the session and for how long: {running, elapsed_ms}.
export const fetchTurn = (sessionId) =>
  call('GET', `/api/session/${encodeURIComponent(sessionId)}/turn`);

// Ends the turn running on the session (Stop, Escape): {stopped} (false when none was running).
export const stopTurn = (sessionId) =>
  call('POST', `/api/session/${encodeURIComponent(sessionId)}/stop`, {});

// Loading reads every file of the context folder, which can take a while on a slow disk.
export const CONTEXT_TIME_LIMIT_MS = 60 * 1000;

// The reply lists the files the program skipped (`skipped`, absent on older programs).
// `paths` (relative paths as the preview lists them) loads only those files; null loads all.
export const loadContext = (sessionId, paths = null) => call('POST', '/api/context',
  { session_id: sessionId, load_context: true, list_skipped: true, ...(paths ? { paths } : {}) },
  { timeoutMs: CONTEXT_TIME_LIMIT_MS });

// The context folder searched for each question of the session (`on`), or no longer:
// { loaded, message, mode, files, passages } (see README.md).
export const searchContext = (sessionId, on, paths = null) => call('POST', '/api/context',
  { session_id: sessionId, load_context: on, mode: 'search', list_skipped: on,
    ...(paths ? { paths } : {}) },
  { timeoutMs: CONTEXT_TIME_LIMIT_MS });

// What a load would add, without loading: { files, characters, estimated_tokens,
// already_loaded, token_count }.
export const previewContext = (sessionId) => call('GET',
  `/api/context/preview?session_id=${encodeURIComponent(sessionId)}`,
  undefined, { timeoutMs: CONTEXT_TIME_LIMIT_MS });

// Lines of a context file, rendered: {path, heading, start_line, end_line, markdown, html}.
export const fetchSource = (sessionId, { path, start_line: start, end_line: end }) => call('GET',
  `/api/context/source?session_id=${encodeURIComponent(sessionId)}&path=${encodeURIComponent(path)}`
  + `&start_line=${encodeURIComponent(start)}&end_line=${encodeURIComponent(end)}`);

// A new session holding `messages` after its system prompt: { session_id }.
// With `search`, the new session searches the context folder for each question.
export const importSession = (messages, search = false) => call('POST', '/api/session/import',
  search ? { messages, search: true } : { messages });

// The model server the program talks to and what it holds: { base_url, model, reachable,
// served_models, model_served, context_window, server }, and model_file and unavailable when they
// apply.
export const fetchModel = () => call('GET', '/api/model');

// The token counts of the session's latest reply: { prompt_tokens, completion_tokens }.
export const fetchUsage = (sessionId) => call('GET', `/api/usage/${encodeURIComponent(sessionId)}`);

// `signal` cancels the request (a newer search replaced it).
export const listNotes = (query, { signal } = {}) =>
  call('GET', `/api/notes${query ? `?q=${encodeURIComponent(query)}` : ''}`, undefined, { signal });

// `path` is relative to the knowledge base, "/"-separated.
export const fetchNote = (path) =>
  call('GET', `/api/notes/${path.split('/').map(encodeURIComponent).join('/')}`);

// Keeps the first `keep` transcript entries of the session (1: the system prompt alone):
// {kept}; 409 while a turn runs on it.
export const truncateSession = (sessionId, keep) => call('POST',
  `/api/session/${encodeURIComponent(sessionId)}/truncate`, { keep });

// Saves a note as the model's tool does, with the tool's four arguments: {result, path}, or 400
// {error} with the tool's error text.
export const saveNote = ({ content, filename, folder, tags }) => call('POST', '/api/notes',
  { content, filename, folder, tags });

// One note of the knowledge base (its path relative to it) added to the session as a context
// file is: { loaded, message, skipped }.
export const loadNoteAsContext = (sessionId, note) => call('POST', '/api/context',
  { session_id: sessionId, load_context: true, note, list_skipped: true },
  { timeoutMs: CONTEXT_TIME_LIMIT_MS });

// Every later request of the program asks for `model`: the new GET /api/model state.
export const chooseModel = (model) => call('POST', '/api/model', { model });
