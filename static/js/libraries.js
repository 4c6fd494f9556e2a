// highlight.js and KaTeX are most of the page's weight, so the page starts without them: they
// load in the background, and the page waits for them only before it draws a reply.

let loading = null;
let libraries = null;

// Resolves once both are loaded; a failure to load them resolves too, and replies are then shown
// without highlighting and typesetting.
export function loadLibraries() {
  loading ??= Promise.all([
    import('../vendor/highlight/highlight.js'),
    import('../vendor/katex/katex.js'),
  ]).then(([highlight, katex]) => {
    libraries = { hljs: highlight.default, katex: katex.default };
  }, () => {});
  return loading;
}

// {hljs, katex} once loaded, else null.
export const loadedLibraries = () => libraries;
