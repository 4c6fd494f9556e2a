# Script mode (cmake -P): makes browser ES modules of the page's npm libraries, which ship their
# compact builds only as CommonJS or UMD files that a browser cannot import as they are.
#   -DKATEX_DIR=<node_modules/katex> -DHLJS_DIR=<node_modules/highlight.js> -DOUT_DIR=<vendor dir>
# Writes OUT_DIR/katex/katex.js (the minified build) and OUT_DIR/highlight/highlight.js (the core
# with the package's own "common" languages, read from lib/common.js so it follows upgrades).
cmake_minimum_required(VERSION 3.25)

# The CommonJS file `file` run in a function scope of its own, its exports the scope's value.
function(commonjs_scope out_var file)
  file(READ "${file}" _source)
  set(${out_var} "(() => {\nconst module = { exports: {} };\nconst exports = module.exports;\n${_source}\nreturn module.exports;\n})()" PARENT_SCOPE)
endfunction()

function(package_version out_var dir)
  file(READ "${dir}/package.json" _package)
  string(JSON _version GET "${_package}" version)
  set(${out_var} "${_version}" PARENT_SCOPE)
endfunction()

set(_generated "// Generated at build time from the npm package; not edited by hand.\n")

package_version(_version "${KATEX_DIR}")
commonjs_scope(_katex "${KATEX_DIR}/dist/katex.min.js")
file(WRITE "${OUT_DIR}/katex/katex.js"
     "// KaTeX ${_version} (MIT, see LICENSE).\n${_generated}const katex = ${_katex};\nexport default katex;\n")

file(READ "${HLJS_DIR}/lib/common.js" _common)
string(REGEX MATCHALL "registerLanguage\\('[a-z0-9_-]+', require\\('\\./languages/[a-z0-9_-]+'\\)\\)"
       _registrations "${_common}")
if(NOT _registrations)
  message(FATAL_ERROR "No languages found in ${HLJS_DIR}/lib/common.js")
endif()
package_version(_version "${HLJS_DIR}")
commonjs_scope(_core "${HLJS_DIR}/lib/core.js")
set(_bundle "// highlight.js ${_version} (BSD-3-Clause, see LICENSE), core and common languages.\n")
string(APPEND _bundle "${_generated}const hljs = ${_core};\n")
foreach(_registration IN LISTS _registrations)
  string(REGEX REPLACE "registerLanguage\\('([^']+)'.*" "\\1" _name "${_registration}")
  string(REGEX REPLACE ".*languages/([^']+)'.*" "\\1" _file "${_registration}")
  file(READ "${HLJS_DIR}/es/languages/${_file}.js" _language)
  # Each language module ends with the line "export { <function> as default };"; in a block of
  # its own it registers that function instead.
  set(_export_re "export { ([A-Za-z0-9_]+) as default };[\r\n]*$")
  if(NOT _language MATCHES "${_export_re}")
    message(FATAL_ERROR "Unexpected module shape: ${HLJS_DIR}/es/languages/${_file}.js")
  endif()
  set(_function "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "${_export_re}" "" _language "${_language}")
  string(APPEND _bundle "{\n${_language}\nhljs.registerLanguage('${_name}', ${_function});\n}\n")
endforeach()
string(APPEND _bundle "export default hljs;\n")
file(WRITE "${OUT_DIR}/highlight/highlight.js" "${_bundle}")
