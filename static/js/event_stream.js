// The event-stream format (text/event-stream) read incrementally: text goes in as it arrives,
// split anywhere, and each complete event comes out once its blank line has arrived. Lines end
// in CRLF, LF or CR; a line that starts with ":" is a comment; several "data:" lines of one event
// are joined with line breaks. Pure: no DOM, no network, so it is tested under node.

export class EventStreamParser {
  // `onEvent({event, data})` runs for each complete event, in order; `event` is "message" when
  // the event names none.
  constructor(onEvent) {
    this.onEvent = onEvent;
    this.line = '';
    this.afterCR = false;
    this.event = '';
    this.data = [];
  }

  // Takes the next piece of the stream's text.
  push(text) {
    let start = 0;
    // A CR that ended the previous piece and an LF that starts this one are one line break.
    if (this.afterCR && text.startsWith('\n')) start = 1;
    this.afterCR = false;
    for (let i = start; i < text.length; i += 1) {
      const c = text.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      this.line += text.slice(start, i);
      this.takeLine(this.line);
      this.line = '';
      if (c === 13) {
        if (i + 1 === text.length) this.afterCR = true;
        else if (text.charCodeAt(i + 1) === 10) i += 1;
      }
      start = i + 1;
    }
    this.line += text.slice(start);
  }

  // The stream has ended. An event whose blank line never came is incomplete and dropped, as a
  // browser's EventSource drops it; returns whether there was one (or a partial line).
  finish() {
    const incomplete = this.line !== '' || this.data.length > 0 || this.event !== '';
    this.line = '';
    this.event = '';
    this.data = [];
    return incomplete;
  }

  takeLine(line) {
    if (line === '') {
      this.dispatch();
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.event = value;
    else if (field === 'data') this.data.push(value);
    // "id" and "retry" mean nothing to a single request, and unknown fields are ignored.
  }

  dispatch() {
    const { event, data } = this;
    this.event = '';
    this.data = [];
    if (data.length === 0) return;
    this.onEvent({ event: event || 'message', data: data.join('\n') });
  }
}
