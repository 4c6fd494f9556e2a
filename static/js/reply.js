// Turns a reply's server-sanitised HTML into the nodes shown in the conversation: highlighted
// code with a copy button, typeset maths, scrollable tables, links that open a new tab. The HTML
// is parsed in an inert template, so nothing in it loads or runs before it has been checked.

import { loadedLibraries } from './libraries.js';
import { typesetMath } from './math.js';
import { copyButton, element } from './ui.js';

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
// Larger blocks are shown plain: auto-detection over every language is slow on them.
const HIGHLIGHT_LIMIT = 20000;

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

function enhanceCode(root, hljs) {
  for (const code of root.querySelectorAll('pre > code')) {
    const pre = code.parentElement;
    const source = code.textContent;
    let label = 'text';
    if (hljs && source.length <= HIGHLIGHT_LIMIT) {
      const result = hljs.highlightAuto(source);
      code.innerHTML = result.value; // hljs escapes the source and adds only its spans
      if (result.language && result.relevance >= 5) label = result.language;
    }
    code.classList.add('hljs');
    const block = element('div', 'code-block');
    const bar = element('div', 'code-bar');
    bar.append(element('span', 'code-language', label),
      copyButton(() => source, 'Copy', 'Copy this code'));
    pre.replaceWith(block);
    block.append(bar, pre);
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

// The rendered body of a reply, as a detached element; plain when the libraries are not loaded.
export function renderReplyHtml(html) {
  const libraries = loadedLibraries();
  const template = document.createElement('template');
  template.innerHTML = html;
  // Checked while still in the template: an image starts loading as soon as it belongs to the
  // page's document, attached or not.
  enforceAllowList(template.content);
  blockForeignImages(template.content);
  const body = element('div', 'reply-body');
  body.append(template.content);
  openLinksApart(body);
  if (libraries) typesetMath(body, libraries.katex);
  enhanceCode(body, libraries?.hljs);
  wrapTables(body);
  return body;
}
