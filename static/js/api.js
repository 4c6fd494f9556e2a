// The program's JSON routes. Every call resolves to {status, body}; a failure to reach the
// program at all rejects with an UnreachableError, so callers can tell it from a model failure.

export class UnreachableError extends Error {
  constructor(cause) {
    super('The study assistant program is not answering on this address. Is it still running?');
    this.name = 'UnreachableError';
    this.cause = cause;
  }
}

async function call(method, path, payload) {
  const init = { method, headers: { Accept: 'application/json' }, cache: 'no-store' };
  if (payload !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(payload);
  }
  let reply;
  try {
    reply = await fetch(path, init);
  } catch (error) {
    throw new UnreachableError(error);
  }
  let body = {};
  try {
    body = await reply.json();
  } catch {
    // A reply that is not JSON (a proxy page, a crash) is reported by its status alone.
  }
  return { status: reply.status, body };
}

export const createSession = () => call('POST', '/api/session', {});

export function fetchHistory(sessionId, since) {
  const query = since > 0 ? `?since=${since}` : '';
  return call('GET', `/api/history/${encodeURIComponent(sessionId)}${query}`);
}

export const sendChat = (sessionId, message) =>
  call('POST', '/api/chat', { session_id: sessionId, message });

export const loadContext = (sessionId) =>
  call('POST', '/api/context', { session_id: sessionId, load_context: true });

export const listNotes = (query) =>
  call('GET', `/api/notes${query ? `?q=${encodeURIComponent(query)}` : ''}`);

// `path` is relative to the knowledge base, "/"-separated.
export const fetchNote = (path) =>
  call('GET', `/api/notes/${path.split('/').map(encodeURIComponent).join('/')}`);
