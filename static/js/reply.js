// Turns a reply's server-sanitised HTML into the nodes shown in the conversation: highlighted
// code with a copy button, typeset maths, scrollable tables, links that open a new tab. The HTML
// is parsed in an inert template, so nothing in it loads or runs before it has been checked.

import { typesetMath } from './math.js';
import { ReplyTypesetting } from './typesetter.js';
import { copyButton, element, formatCount } from './ui.js';

// The elements, attributes and link schemes the server lets through. Anything else found here
// means the sanitiser was bypassed: such an element is shown as text, such an attribute dropped.
const ALLOWED = new Map([
  ...['p', 'br', 'hr', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'strong', 'em', 'b', 'i', 'code', 'pre',
    'blockquote', 'ul', 'ol', 'li', 'table', 'thead', 'tbody', 'tr', 'th', 'td']
    .map((tag) => [tag, []]),
  ['a', ['href', 'title', 'rel', 'target']],
  ['img', ['src', 'alt', 'title']],
]);
const URL_ATTRIBUTES = new Set(['href', 'src']);
const URL_SCHEMES = new Set(['http:', 'https:', 'mailto:']);
// Larger blocks are shown plain: detecting a block's language is slow on large blocks
// (quadratic on some text), and a named language may be one highlight.js does not know.
export const HIGHLIGHT_LIMIT = 5000;

// Relative, or with one of the schemes the server keeps.
function safeUrl(value) {
  try {
    return URL_SCHEMES.has(new URL(value, location.href).protocol);
  } catch {
    return false;
  }
}

function enforceAllowList(root) {
  for (const el of [...root.querySelectorAll('*')]) {
    const attrs = ALLOWED.get(el.localName);
    if (attrs === undefined) {
      el.replaceWith(el.outerHTML);
      continue;
    }
    for (const { name, value } of [...el.attributes]) {
      if (!attrs.includes(name) || (URL_ATTRIBUTES.has(name) && !safeUrl(value))) {
        el.removeAttribute(name);
      }
    }
  }
}

// Only the program's own images are fetched; one from elsewhere could carry conversation text
// out in its address, so it is replaced by a note naming it.
function blockForeignImages(root) {
  for (const img of root.querySelectorAll('img')) {
    const src = img.getAttribute('src') ?? '';
    let url;
    try {
      url = new URL(src, document.baseURI);
    } catch {
      url = null;
    }
    if (url && (url.origin === location.origin || url.protocol === 'data:')) continue;
    const text = img.alt ? `Image not loaded: ${img.alt}` : 'Image not loaded';
    const note = element('span', 'blocked-image', text);
    note.title = `Images from other sites are not loaded: ${src}`;
    img.replaceWith(note);
  }
}

// Gives the code blocks of `root` (`pre > code`, in order) the languages the program named for
// them beside the HTML (`languages`: a reply's code_languages, one entry per block, a name or
// null), kept on the element for enhanceCode. A list that does not match the blocks one for one
// (the reply wrote a <pre><code> of its own) is not used: each block's language is then
// detected. Returns the languages given, one per block (null where none).
export function nameCodeLanguages(root, languages) {
  const codes = [...root.querySelectorAll('pre > code')];
  const matched = Array.isArray(languages) && languages.length === codes.length;
  return codes.map((code, i) => {
    const name = matched && typeof languages[i] === 'string' && languages[i] !== ''
      ? languages[i] : null;
    if (name !== null) code.dataset.language = name;
    return name;
  });
}

function enhanceCode(root, typesetting) {
  for (const code of root.querySelectorAll('pre > code')) {
    const pre = code.parentElement;
    const source = code.textContent;
    // The fence's language when it named one; otherwise the worker detects it.
    const named = code.dataset.language ?? null;
    code.classList.add('hljs');
    const label = element('span', 'code-language', named ?? 'text');
    const block = element('div', 'code-block');
    const bar = element('div', 'code-bar');
    bar.append(label, copyButton(() => source, 'Copy', 'Copy this code'));
    pre.replaceWith(block);
    block.append(bar, pre);
    const show = (answer, why) => {
      if (answer) {
        code.innerHTML = answer.html; // hljs escapes the source and adds only its spans
        if (answer.language && named === null) label.textContent = answer.language;
      } else {
        label.title = `Not highlighted: ${why}`;
      }
    };
    if (source.length > HIGHLIGHT_LIMIT) {
      const why = `longer than ${formatCount(HIGHLIGHT_LIMIT)} characters`;
      typesetting.skip('code block', why);
      show(null, why);
    } else {
      typesetting.add('code block', named === null ? { kind: 'code', source }
        : { kind: 'code', source, language: named }, show);
    }
  }
}

function wrapTables(root) {
  for (const table of root.querySelectorAll('table')) {
    const wrap = element('div', 'table-wrap');
    table.replaceWith(wrap);
    wrap.append(table);
  }
}

function openLinksApart(root) {
  for (const a of root.querySelectorAll('a[href]')) {
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
}

// "2 formulas (took too long)" for the parts of a reply shown as their source.
function skippedSummary(skipped) {
  const groups = new Map();
  for (const { what, reason } of skipped) {
    const key = `${what}\n${reason}`;
    groups.set(key, (groups.get(key) ?? 0) + 1);
  }
  return [...groups].map(([key, count]) => {
    const [what, reason] = key.split('\n');
    return `${count} ${what}${count === 1 ? '' : 's'} (${reason})`;
  }).join(', ');
}

// The nodes of a reply's HTML, parsed in an inert template and checked there: an image starts
// loading as soon as it belongs to the page's document, attached or not. Returns the template's
// content (a DocumentFragment), not yet enhanced.
export function checkedReplyHtml(html) {
  const template = document.createElement('template');
  template.innerHTML = html;
  enforceAllowList(template.content);
  blockForeignImages(template.content);
  return template.content;
}

// Turns checked nodes (the children of `root`) into what the page shows: links that open apart,
// and, through `typesetting` (a ReplyTypesetting, shared by all the parts of one reply), typeset
// maths, highlighted code and scrollable tables.
export function enhanceReplyNodes(root, typesetting) {
  openLinksApart(root);
  typesetMath(root, typesetting);
  enhanceCode(root, typesetting);
  wrapTables(root);
}

// Resolves once every job of `typesetting` has been shown or skipped, with the note that says
// what was shown as plain text and why (null when nothing was).
export async function typesetNote(typesetting) {
  await typesetting.done();
  if (typesetting.skipped.length === 0) return null;
  return element('p', 'typeset-note', `Shown as plain text: ${skippedSummary(typesetting.skipped)}.`);
}

// The rendered body of a reply, as a detached element, and a promise that resolves once its code
// and maths have been typeset or shown as source (a note at its end then says what and why).
// With `typeset` false, code and maths stay as the HTML has them (for the unfinished end of a
// streaming reply, replaced many times a second). `codeLanguages`: the reply's code_languages.
export function renderReplyHtml(html, { typeset: withTypesetting = true, codeLanguages } = {}) {
  const body = element('div', 'reply-body');
  const nodes = checkedReplyHtml(html);
  nameCodeLanguages(nodes, codeLanguages);
  body.append(nodes);
  if (!withTypesetting) {
    openLinksApart(body);
    return { body, typeset: Promise.resolve() };
  }
  const typesetting = new ReplyTypesetting();
  enhanceReplyNodes(body, typesetting);
  const typeset = typesetNote(typesetting).then((note) => { if (note) body.append(note); });
  return { body, typeset };
}
