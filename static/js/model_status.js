// What the page says about the model server: the status line naming the model, the server and
// its context window; the banner while the server cannot be reached (asked again every 2 s
// while it is down or not ready, and after a failed turn); the warning when the server does not serve the configured model;
// and the meter: the conversation in tokens, as the model server counted them where it did (a
// reply's usage, a load's preview) and estimated elsewhere, with a line of advice when it runs
// short. The texts are pure functions of the program's reports, so they are tested without a
// browser.

import { fetchModel, fetchUsage } from './api.js';
import { formatCount } from './ui.js';
import {
  CHARACTERS_PER_TOKEN, SEARCH_BUDGET_PERCENT, SEARCH_DEFAULT_WINDOW,
} from './wire_texts.js';

// Tokens kept free for the model's reply: past the window minus these, the next reply may not
// fit, and the meter turns red.
export const REPLY_RESERVE_TOKENS = 1024;
// From this share of the window on, the meter turns amber.
export const NEARLY_FULL = 0.8;
// The setting that names the model (read by the program at start).
export const MODEL_SETTING = 'STUDY_ASSISTANT_MODEL';
// How often the program is asked again: while the server cannot be reached or is not ready
// (llama.cpp answers 503 while it loads the model), and while it is up (it may load another
// model or stop).
export const DOWN_RECHECK_MS = 2000;
export const UP_RECHECK_MS = 30000;
// The most served ids the warning lists.
const LISTED_IDS = 8;
const USAGE_KEY = 'study-assistant.usage';

const isWindow = (n) => Number.isInteger(n) && n > 0;

// The file llama.cpp serves, when it serves one model only (it then answers to any name), or
// null.
const servedFile = (report) => (typeof report?.model_file === 'string' && report.model_file !== ''
  ? report.model_file : null);
const fileName = (path) => path.split(/[/\\]/).filter((part) => part !== '').at(-1) ?? path;

// After a failed turn the program is asked at once and then this many times more at the quick
// pace: it keeps a look for a few seconds, so the first answer may predate the failure.
const LOOKS_AFTER_FAILURE = 3;

// When to ask the program again after `report`; `quickLooks` are still owed after a failed turn.
export const recheckAfterMs = (report, quickLooks = 0) => (
  report?.reachable === false || report?.unavailable === true || quickLooks > 0
    ? DOWN_RECHECK_MS : UP_RECHECK_MS);

// "nvidia/nemotron-3-nano-4b on llama.cpp (serving Qwen3-4B-Q4_K_M.gguf), 8,192-token window";
// the parts the report does not know are left out.
export function statusText(report) {
  if (!report || typeof report.model !== 'string') return '';
  if (report.reachable === false) return `${report.model}: the model server is not answering`;
  let text = report.model;
  text += typeof report.server === 'string' ? ` on ${report.server}` : ' on the model server';
  const file = servedFile(report);
  if (file !== null) text += ` (serving ${fileName(file)})`;
  if (isWindow(report.context_window)) text += `, ${formatCount(report.context_window)}-token window`;
  return text;
}

// The warning when the server is up but does not serve the configured model, or null. A
// llama.cpp serving one model answers to any name: no warning.
export function notServedText(report) {
  if (!report || report.reachable !== true || report.model_served !== false) return null;
  if (servedFile(report) !== null) return null;
  const ids = Array.isArray(report.served_models)
    ? report.served_models.filter((id) => typeof id === 'string') : [];
  const where = typeof report.server === 'string' ? report.server : 'The model server';
  let text = `${where} does not serve the model ${report.model}.`;
  if (ids.length === 0) {
    text += ' It lists no models: load one in the server.';
  } else {
    const listed = ids.slice(0, LISTED_IDS).join(', ');
    const more = ids.length > LISTED_IDS ? ` and ${ids.length - LISTED_IDS} more` : '';
    text += ` It serves: ${listed}${more}. Load ${report.model} in the server, or choose one of `
      + `these from the list the model name opens (starting the program with ${MODEL_SETTING} `
      + `set to one, for example ${MODEL_SETTING}=${ids[0]} make run, makes it the default).`;
  }
  return text;
}

// The tokens a searching conversation's next turn may add for the folder's passages, as the
// program reckons them (the window it assumes when the server does not tell it).
export function searchBudget(contextWindow) {
  const window = isWindow(contextWindow) ? contextWindow : SEARCH_DEFAULT_WINDOW;
  return Math.floor((window * SEARCH_BUDGET_PERCENT) / 100);
}

// The tokens `characters` code points are estimated to take, as the program estimates them.
export const estimateTokens = (characters) => Math.ceil(Math.max(characters, 0)
  / CHARACTERS_PER_TOKEN);

// The conversation's tokens while its size is `contentSize` characters: `count` ({tokens,
// contentSize, estimate}, or null) is what it held when it was `count.contentSize` characters
// (a reply's usage, a load's preview); what was added since (a stopped reply, a failed turn's
// message) is estimated. Without a count, the whole is estimated. `estimate`: some of it is.
export function conversationTokens(contentSize, count) {
  const size = Number.isInteger(contentSize) ? contentSize : 0;
  if (count && Number.isInteger(count.tokens) && Number.isInteger(count.contentSize)
    && count.contentSize <= size) {
    return { tokens: count.tokens + estimateTokens(size - count.contentSize),
      estimate: count.estimate === true || size !== count.contentSize };
  }
  return { tokens: estimateTokens(size), estimate: true };
}

// The meter: the conversation's tokens out of the window ("about" while some are estimated).
// `level` is '', 'nearly-full' or 'full'; `left` is what the window has left (null when the
// window is unknown). `searching`: the conversation searches the folder for each question, so a
// turn takes the passages' budget on top of what the conversation holds.
export function meterReading(contentSize, count, contextWindow, searching = false) {
  if (contentSize === null || contentSize === undefined) {
    return { text: '', level: '', tokens: null, estimate: true, left: null };
  }
  const { tokens, estimate } = conversationTokens(contentSize, count);
  const about = estimate ? 'about ' : '';
  const budget = searching ? searchBudget(contextWindow) : 0;
  const passages = searching ? `, up to ${formatCount(budget)} more for the folder's passages` : '';
  if (!isWindow(contextWindow)) {
    return { text: `${about}${formatCount(tokens)} tokens in this conversation${passages}`,
      level: '', tokens, estimate, left: null };
  }
  const taken = tokens + budget;
  let level = '';
  if (taken > contextWindow - REPLY_RESERVE_TOKENS) level = 'full';
  else if (taken >= NEARLY_FULL * contextWindow) level = 'nearly-full';
  return {
    text: `${about}${formatCount(tokens)} of ${formatCount(contextWindow)} tokens${passages}`,
    level, tokens, estimate, left: contextWindow - taken,
  };
}

// "a", "a or b", "a, b, or c".
function orList(parts) {
  if (parts.length < 3) return parts.join(' or ');
  return `${parts.slice(0, -1).join(', ')}, or ${parts.at(-1)}`;
}

// The line under an amber or red meter: what is left and the ways on that apply (`holdsContext`:
// the conversation holds loaded files; `searching`: it searches the folder already). Empty
// otherwise.
export function meterAdvice(reading, { holdsContext = false, searching = false } = {}) {
  if (reading.level === '' || !Number.isInteger(reading.left)) return '';
  const ways = ['start a new conversation'];
  if (holdsContext) ways.push('drop the loaded files');
  if (holdsContext && !searching) ways.push('search the folder instead');
  const left = reading.left > 0 ? `About ${formatCount(reading.left)} tokens left`
    : 'No tokens left';
  return `${left}: ${orList(ways)}`;
}

// Whether a message of `message` tokens fits beside the conversation's `conversation` tokens
// (`estimate`: some of them are estimated), the passages' budget while it `searching`, and room
// for the answer (`reserve` tokens), in a window of `window` tokens: {fits, needed, text},
// where `text` says what would not fit (null when it fits or the window is unknown), under the
// heading "This message may not fit".
export function sendFit({
  conversation, estimate = true, message, window, searching = false,
  reserve = REPLY_RESERVE_TOKENS,
}) {
  if (!isWindow(window)) return { fits: true, needed: null, text: null };
  const passages = searching ? searchBudget(window) : 0;
  const needed = conversation + passages + message + reserve;
  if (needed <= window) return { fits: true, needed, text: null };
  const about = estimate ? 'about ' : '';
  const parts = [`The conversation holds ${about}${formatCount(conversation)} of the window's `
    + `${formatCount(window)} tokens`, `this message about ${formatCount(message)}`];
  if (passages > 0) parts.push(`the folder's passages up to ${formatCount(passages)}`);
  parts.push(`and the answer needs room for ${formatCount(reserve)}`);
  return {
    fits: false, needed,
    text: `${parts.join(', ')} (${about}${formatCount(needed)} in all).`,
  };
}

// The conversation's tokens after a reply: what was sent plus what came back.
export function usageTokens(counts) {
  const prompt = counts?.prompt_tokens;
  if (!Number.isInteger(prompt)) return null;
  const completion = counts.completion_tokens;
  return prompt + (Number.isInteger(completion) ? completion : 0);
}

let report = null;
// The conversation's latest count in tokens: {sessionId, tokens, contentSize, estimate} (see
// conversationTokens), kept across reloads of the tab.
let count = null;
// The conversation the page holds now: {sessionId, holdsContext} (set by watchModelServer).
let current = () => ({ sessionId: null, holdsContext: false });
let recheck = null;
let quickLooks = 0;
let redrawMeter = () => {};
let onReport = () => {};

function loadCount() {
  try {
    return JSON.parse(sessionStorage.getItem(USAGE_KEY) ?? 'null');
  } catch {
    return null;
  }
}

// `wasDown`: the report before this one found the server unreachable.
function show(wasDown) {
  const byId = (id) => document.getElementById(id);
  byId('model-status').textContent = statusText(report);
  const file = servedFile(report);
  byId('model-status').title = [report?.base_url ? `Model server: ${report.base_url}` : '',
    file === null ? '' : `Model file: ${file}`].filter((line) => line !== '').join('\n');
  const warning = notServedText(report);
  byId('model-warning-text').textContent = warning ?? '';
  byId('model-warning').hidden = warning === null;
  // The banner goes once the server is seen back; a report that finds it up without having seen
  // it down may predate the failed turn that showed the banner.
  if (report?.reachable === false) byId('model-banner').hidden = false;
  else if (report?.reachable === true && wasDown) byId('model-banner').hidden = true;
  redrawMeter();
}

async function check() {
  clearTimeout(recheck);
  const wasDown = report?.reachable === false;
  try {
    const { status, body } = await fetchModel();
    if (status === 200) report = body;
  } catch {
    // The program itself is not answering; its own error shows when the user acts.
  }
  if (report) onReport(report);
  show(wasDown);
  // One timer, also when a look after a failed turn overlapped this one.
  clearTimeout(recheck);
  recheck = setTimeout(check, recheckAfterMs(report, quickLooks));
  quickLooks = Math.max(0, quickLooks - 1);
}

// Shows `state`, the program's GET /api/model answer got otherwise (model_picker.js's choice).
export function showReport(state) {
  report = state;
  onReport(report);
  show(false);
}

// Asks the program again now and soon after (a turn failed: the model server may have gone or
// restarted).
export function lookAgain() {
  quickLooks = LOOKS_AFTER_FAILURE;
  return check();
}

// Starts watching the model server: `report` gets each of the program's reports, and
// `meterChanged` redraws the meter when what it reads from here (the window) may have changed.
// `conversation()` tells which conversation the page holds ({sessionId, holdsContext}).
export function watchModelServer({ report: reportTo, meterChanged, conversation }) {
  onReport = reportTo;
  redrawMeter = meterChanged;
  current = conversation;
  count = loadCount();
  return check();
}

// The room a reply needs: the most tokens the server writes for one when it says
// (`max_reply_tokens`, llama.cpp's -n), else REPLY_RESERVE_TOKENS.
export const replyRoom = () => (isWindow(report?.max_reply_tokens) ? report.max_reply_tokens
  : REPLY_RESERVE_TOKENS);

// The model's context window in tokens as the latest report gives it, or null.
export const contextWindow = () => (isWindow(report?.context_window) ? report.context_window
  : null);

// The count kept for the conversation the page holds now, or null.
const currentCount = () => (count?.sessionId === current().sessionId ? count : null);

// The conversation's tokens while its size is `contentSize`: {tokens, estimate}.
export const tokensNow = (contentSize) => conversationTokens(contentSize, currentCount());

// The meter's reading for the conversation's size now, with the line of advice under it.
export function meter(contentSize, searching) {
  const { holdsContext } = current();
  const known = currentCount();
  const reading = meterReading(contentSize, known, report?.context_window, searching);
  return { ...reading, advice: meterAdvice(reading, { holdsContext, searching }) };
}

function keepCount(sessionId, tokens, contentSize, estimate) {
  count = { sessionId, tokens, contentSize, estimate };
  try {
    sessionStorage.setItem(USAGE_KEY, JSON.stringify(count));
  } catch {
    // A reload then estimates the count again.
  }
}

// Asks the program for the token counts of the session's latest reply, which describe the
// conversation while its size is `contentSize`; the meter counts from them on. A reply without
// counts leaves the count before it (what it added is estimated).
export async function learnUsage(sessionId, contentSize) {
  try {
    const { status, body } = await fetchUsage(sessionId);
    const tokens = status === 200 ? usageTokens(body) : null;
    if (tokens !== null) keepCount(sessionId, tokens, contentSize, false);
  } catch {
    // The count before it stays.
  }
}

// A load added `tokens` (the preview's count; `estimate` unless the model server counted them)
// to the conversation, which was `before` characters and is now `after`.
export function learnLoad(sessionId, before, after, { tokens, estimate }) {
  const known = count?.sessionId === sessionId ? count : null;
  const base = conversationTokens(before, known);
  keepCount(sessionId, base.tokens + tokens, after, base.estimate || estimate);
}
