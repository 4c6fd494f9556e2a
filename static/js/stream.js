// A chat turn through the program's streamed route, POST /api/chat/stream: the request, its
// body read as it arrives, and each event handed on as soon as it is complete. The turn ends
// with the `done` or `error` event; a body that ends before either was cut off, which is a
// failure, never a finished answer. The page asks every turn to outlive its connection
// (`resume`), so that a reloaded page can take up the running turn's stream again through
// GET /api/chat/stream/<session_id>; Stop ends the turn with its own request (api.stopTurn).

import { UnreachableError } from './api.js';
import { EventStreamParser } from './event_stream.js';

// The events the program sends during a turn; `done` and `error` end it.
const EVENTS = new Set(['reasoning', 'content', 'html', 'tool', 'tool_call', 'progress', 'done',
  'error']);
const LAST_EVENTS = new Set(['done', 'error']);
export const BROKEN_STREAM = 'The connection to the program broke off before the reply was '
  + 'complete.';
const GARBLED_STREAM = 'The program sent a streamed reply the page cannot read.';

// Reads an event stream (a ReadableStream of bytes) to its end, calling `onEvent(name, data)`
// with each known event's decoded JSON. Resolves to {last: 'done' | 'error', data} for the event
// that ended the turn, or {broken: text} when the stream ended, or could not be read, before
// one. Rejects only with what `onEvent` throws and with an AbortError once `signal` aborts.
export async function readTurnEvents(body, onEvent, signal) {
  const decoder = new TextDecoder('utf-8');
  let last = null;
  let garbled = false;
  const parser = new EventStreamParser(({ event, data }) => {
    if (last || garbled || !EVENTS.has(event)) return;
    let value;
    try {
      value = JSON.parse(data);
    } catch {
      garbled = true;
      return;
    }
    if (value === null || typeof value !== 'object') {
      garbled = true;
      return;
    }
    if (LAST_EVENTS.has(event)) last = { last: event, data: value };
    onEvent(event, value);
  });
  const reader = body.getReader();
  try {
    while (!last && !garbled) {
      let chunk;
      try {
        chunk = await reader.read();
      } catch (error) {
        if (signal?.aborted) throw error;
        return { broken: BROKEN_STREAM };
      }
      if (chunk.done) {
        parser.push(decoder.decode());
        parser.finish();
        break;
      }
      parser.push(decoder.decode(chunk.value, { stream: true }));
    }
  } finally {
    // Nothing after the last event matters; an aborted read is already over.
    reader.cancel().catch(() => {});
  }
  if (signal?.aborted) throw new DOMException('The turn was stopped.', 'AbortError');
  if (garbled) return { broken: GARBLED_STREAM };
  return last ?? { broken: BROKEN_STREAM };
}

// Streams the turn the request `open(signal)` starts (it resolves to fetch's Response). Resolves
// to one of
//   {status, body}: the program refused before streaming (404, 400, ...), with its JSON reply;
//   {status: 200, last: 'done' | 'error', data}: the turn's end, as the program reported it;
//   {status: 200, broken: text}: the stream ended or became unreadable before its end;
//   {stopped: true}: `signal` aborted the request (Stop, Escape).
// Rejects with an UnreachableError when the program cannot be reached at all, and with what
// `onEvent(name, data)` throws.
async function streamTurn(open, { signal, onEvent }) {
  let reply;
  try {
    reply = await open(signal);
  } catch (error) {
    if (signal?.aborted) return { stopped: true };
    throw new UnreachableError(error);
  }
  const type = reply.headers.get('Content-Type') ?? '';
  if (reply.status !== 200 || !type.startsWith('text/event-stream')) {
    let body = {};
    try {
      body = await reply.json();
    } catch {
      // Not JSON: reported by its status alone.
      if (signal?.aborted) return { stopped: true };
    }
    return { status: reply.status === 200 ? 0 : reply.status, body };
  }
  try {
    return { status: 200, ...await readTurnEvents(reply.body, onEvent, signal) };
  } catch (error) {
    if (signal?.aborted) return { stopped: true };
    throw error;
  }
}

const STREAM_HEADERS = { Accept: 'text/event-stream' };

// Sends `message` and streams the turn (see streamTurn).
export const streamChat = (sessionId, message, options) => streamTurn((signal) => fetch(
  '/api/chat/stream', {
    method: 'POST', cache: 'no-store', signal,
    headers: { ...STREAM_HEADERS, 'Content-Type': 'application/json' },
    body: JSON.stringify({ session_id: sessionId, message, resume: true }),
  }), options);

// The request that takes up the stream of the turn running on the session, sent now: a reloaded
// page asks for it beside the turn's state rather than after it. {response: fetch's promise,
// cancel()}; cancel() ends it when it is not wanted.
export function openAttach(sessionId) {
  const abort = new AbortController();
  const response = fetch(`/api/chat/stream/${encodeURIComponent(sessionId)}`,
    { method: 'GET', cache: 'no-store', signal: abort.signal, headers: STREAM_HEADERS });
  // Cancelled unread, it is no failure.
  response.catch(() => {});
  return { response, cancel: () => abort.abort() };
}

// Takes up the stream of the turn running on the session (after a reload): the events so far,
// then the live ones (see streamTurn). {status: 404} when no such turn is running. `opened`: the
// request openAttach() sent already.
export const attachChat = (sessionId, options, opened = null) => streamTurn((signal) => {
  const { response, cancel } = opened ?? openAttach(sessionId);
  if (signal?.aborted) cancel();
  signal?.addEventListener('abort', cancel);
  return response;
}, options);
