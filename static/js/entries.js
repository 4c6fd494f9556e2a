// The entries of a conversation as the page keeps them: plain records, kept in sessionStorage and
// IndexedDB and drawn again from them after a reload (conversation.js draws each kind). One
// function per kind, so that every entry of a kind has the same fields:
//   {kind: 'user', text}
//   {kind: 'reply', markdown, html, tools, ...}: see replyEntry
//   {kind: 'error', text}, or for a chat turn that got no reply {kind: 'error', text, retryText,
//     tools} (retryText: the message to send again, undefined when sending it again cannot help)
//   {kind: 'notice', tone: 'info' | 'warning', text, details}   (details: optional list of texts)
// where tools is a list of {ok, text}, one per tool the turn ran. Pure, so it is tested under
// node.

export const userEntry = (text) => ({ kind: 'user', text });

// A reply: `markdown` is its answer's text (null when the reply's content was not text), `html`
// the program's rendering of it (empty: shown as plain Markdown text). `more` holds the optional
// fields: codeLanguages (the program's code_languages for the HTML's code blocks), reasoning
// (the model's, folded; only its end when it was very long: reasoningLength is then the whole
// one's), thoughtSeconds (how long it took), stopped (the user stopped it), streaming (drawn
// with an empty body that streamed_reply.js fills), finishReason (the model server's, as the
// program reports it), cutOff ('window' or 'limit': the model was cut off, and why, as judged
// when the reply came) and tokensPerSecond (how fast the reply was written).
export const replyEntry = ({ markdown = '', html = '', tools = [], ...more } = {}) => ({
  kind: 'reply', markdown, html, tools, ...more,
});

// A reply the user stopped before any of it came.
export const stoppedReplyEntry = () => replyEntry({ stopped: true });

// An error; with `turn`, the error of a chat turn, which Retry can send again (`retryText`).
export function errorEntry(text, turn) {
  if (!turn) return { kind: 'error', text };
  return { kind: 'error', text, retryText: turn.retryText, tools: [] };
}

export function noticeEntry(tone, text, details) {
  return details === undefined ? { kind: 'notice', tone, text }
    : { kind: 'notice', tone, text, details };
}
