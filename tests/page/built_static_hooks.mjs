// The resolve hook built_static.mjs registers: a module under static/ of the source tree is
// loaded from the built static folder instead.

let source;
let built;

export function initialize(data) {
  ({ source, built } = data);
}

export async function resolve(specifier, context, nextResolve) {
  const resolved = await nextResolve(specifier, context);
  if (!resolved.url.startsWith(source)) return resolved;
  return { ...resolved, url: built + resolved.url.slice(source.length) };
}
