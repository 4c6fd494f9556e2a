// Small DOM helpers shared by the page's modules.

// How much the page puts into its document before it lets the browser draw a frame: about what
// a frame can build and lay out on a slow laptop, code and maths typeset. Work that adds much
// HTML at once (a long reply, a conversation drawn again, typesetting answers that arrive
// together) goes in at most this much at a time.
const FRAME_BYTES = 4 * 1024;
const FRAME_MS = 8;

// What a page just loaded puts in before its first frames, when that is all there is to show
// (a streamed reply taken up again after a reload): a frame late is better than the reply
// coming back over dozens of them, yet a very long one still goes in over several frames, none
// of them a long task.
export const FIRST_DRAW = { bytes: 128 * 1024, ms: 50 };

// One frame's worth of such work, started now: `add(bytes)` counts what went in, `full()` tells
// when to stop and let a frame be drawn (the caller does at least one piece first). `budget`:
// {bytes, ms} in place of a frame's.
export function frameSlice({ bytes: most = FRAME_BYTES, ms = FRAME_MS } = {}) {
  const started = performance.now();
  let bytes = 0;
  return {
    add(size) { bytes += size; },
    full: () => bytes >= most || performance.now() - started >= ms,
  };
}

// Calls `callback` once before the browser's next frame, or soon in a tab that draws none
// (hidden).
function beforeFrame(callback) {
  let called = false;
  const go = () => {
    if (called) return;
    called = true;
    callback();
  };
  requestAnimationFrame(go);
  setTimeout(go, 100);
}

// Resolves after the browser has drawn a frame (after the frame's own work, not inside it), or
// soon in a tab that draws none.
export function nextFrame() {
  return new Promise((resolve) => {
    beforeFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    });
  });
}

// Changes waiting for a frame with room: {change, size (bytes), resolve}.
const paced = [];
let pacing = false;

function takePaced() {
  pacing = false;
  const slice = frameSlice();
  do {
    const { change, size, resolve } = paced.shift();
    slice.add(size);
    try {
      change();
    } catch (error) {
      reportError(error);
    }
    resolve();
  } while (paced.length > 0 && !slice.full());
  if (paced.length > 0) {
    pacing = true;
    beforeFrame(takePaced);
  }
}

// Makes `change`, which puts about `bytes` of HTML into the document, just before a frame that
// has room for it: changes asked for together go in over as many frames as their size needs, in
// the order asked. Resolves once it is made.
export function inFrame(change, bytes) {
  return new Promise((resolve) => {
    paced.push({ change, size: bytes, resolve });
    if (pacing) return;
    pacing = true;
    beforeFrame(takePaced);
  });
}

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Who tells screen readers what a copy button did (view.js: the status region).
let announceCopy = () => {};

// `callback(text)` is told "Copied" or "Copy failed" after each press of a copy button.
export function whenCopied(callback) {
  announceCopy = callback;
}

// A button that copies the text returned by `getText` and says so for a moment.
export function copyButton(getText, label, title) {
  const button = element('button', 'copy', label);
  button.type = 'button';
  button.title = title;
  button.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(getText());
      button.textContent = 'Copied';
    } catch {
      button.textContent = 'Copy failed';
    }
    announceCopy(button.textContent);
    setTimeout(() => { button.textContent = label; }, 1500);
  });
  return button;
}

// Length in Unicode code points, the unit the program counts a conversation in.
export function codePointLength(text) {
  let length = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xdc00 && unit <= 0xdfff && i > 0) {
      const previous = text.charCodeAt(i - 1);
      if (previous >= 0xd800 && previous <= 0xdbff) length -= 1;
    }
  }
  return length;
}

// A duration as the page shows it: "42 s", "3 min 07 s".
export function formatDuration(seconds) {
  if (seconds < 60) return `${seconds} s`;
  return `${Math.floor(seconds / 60)} min ${String(seconds % 60).padStart(2, '0')} s`;
}

export const formatCount = (n) => new Intl.NumberFormat('en-US').format(n);
