# Script mode (cmake -P): builds one browser ES module from the highlight.js npm package.
# The package ships its core only as CommonJS and its languages as ES modules, neither of which
# a browser loads as they are. The bundle wraps the core in a function scope, appends the
# languages of the package's own "common" set (read from lib/common.js, so it follows upgrades),
# each in a block that registers it, and exports the highlighter.
#   -DHLJS_DIR=<node_modules/highlight.js>  -DOUT=<output .js file>
cmake_minimum_required(VERSION 3.25)

file(READ "${HLJS_DIR}/lib/common.js" _common)
string(REGEX MATCHALL "registerLanguage\\('[a-z0-9_-]+', require\\('\\./languages/[a-z0-9_-]+'\\)\\)"
       _registrations "${_common}")
if(NOT _registrations)
  message(FATAL_ERROR "No languages found in ${HLJS_DIR}/lib/common.js")
endif()

file(READ "${HLJS_DIR}/lib/core.js" _core)
file(READ "${HLJS_DIR}/package.json" _package)
string(JSON _version GET "${_package}" version)
set(_bundle "// highlight.js ${_version} (BSD-3-Clause, see LICENSE), core and common languages.\n")
string(APPEND _bundle "// Generated at build time from the npm package; not edited by hand.\n")
string(APPEND _bundle "const hljs = (() => {\nconst module = { exports: {} };\n${_core}\n")
string(APPEND _bundle "return module.exports;\n})();\n")

foreach(_registration IN LISTS _registrations)
  string(REGEX REPLACE "registerLanguage\\('([^']+)'.*" "\\1" _name "${_registration}")
  string(REGEX REPLACE ".*languages/([^']+)'.*" "\\1" _file "${_registration}")
  file(READ "${HLJS_DIR}/es/languages/${_file}.js" _language)
  # Each language module ends with the line "export { <function> as default };".
  string(REGEX MATCH "export { ([A-Za-z0-9_]+) as default };[\r\n]*$" _export "${_language}")
  if(NOT _export)
    message(FATAL_ERROR "Unexpected module shape: ${HLJS_DIR}/es/languages/${_file}.js")
  endif()
  set(_function "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "export { [A-Za-z0-9_]+ as default };[\r\n]*$" "" _language "${_language}")
  string(APPEND _bundle "{\n${_language}\nhljs.registerLanguage('${_name}', ${_function});\n}\n")
endforeach()

string(APPEND _bundle "export default hljs;\n")
file(WRITE "${OUT}" "${_bundle}")
