// Loaded before each page test (node --import, see tests/browser/CMakeLists.txt): the page's
// modules are imported from the static folder the build assembled ($STUDY_STATIC_OUT), as the
// program serves them, with the module of the program's texts generated beside them
// (wire_texts.js), rather than from static/ in the source tree.

import { register } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const built = process.env.STUDY_STATIC_OUT;
if (!built) throw new Error('STUDY_STATIC_OUT must name the built static folder (ctest sets it)');
register('./built_static_hooks.mjs', import.meta.url, {
  data: {
    source: pathToFileURL(path.join(import.meta.dirname, '../../static/')).href,
    built: pathToFileURL(path.join(built, '/')).href,
  },
});
