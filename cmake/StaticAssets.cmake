# The page is a data folder served as found: copy static/ beside the executable so the
# resource root (the executable's folder) holds it in the build tree as in the package, and add
# the page's libraries from node_modules (installed from the lock file by scripts/npm-deps.sh)
# under static/vendor/, and the program's texts as js/wire_texts.js. STUDY_STATIC_OUT is the
# complete static folder.
set(STUDY_STATIC_OUT "${CMAKE_BINARY_DIR}/static")
set(STUDY_NODE_MODULES "${CMAKE_SOURCE_DIR}/node_modules")

set(_katex "${STUDY_NODE_MODULES}/katex")
set(_hljs "${STUDY_NODE_MODULES}/highlight.js")
foreach(_package IN ITEMS "${_katex}" "${_hljs}")
  if(NOT EXISTS "${_package}/package.json")
    message(FATAL_ERROR "${_package} is missing: run scripts/npm-deps.sh (make build runs it)")
  endif()
endforeach()

file(GLOB_RECURSE _static_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/static/*")
# Only woff2: every browser that runs the page's JavaScript modules reads it.
file(GLOB _katex_fonts CONFIGURE_DEPENDS "${_katex}/dist/fonts/*.woff2")
set(_hljs_styles "${_hljs}/styles/github.min.css" "${_hljs}/styles/github-dark.min.css")
set(_vendor_inputs
  "${_katex}/dist/katex.min.js" "${_katex}/dist/katex.min.css" "${_katex}/LICENSE" ${_katex_fonts}
  "${_hljs}/lib/core.js" "${_hljs}/lib/common.js" "${_hljs}/LICENSE" ${_hljs_styles}
  "${CMAKE_SOURCE_DIR}/package-lock.json" "${CMAKE_CURRENT_LIST_DIR}/VendorModules.cmake")

# The program's texts the page must know, printed from the program's own constants by a small
# program built against the same headers (src/wire_texts.cpp) into js/wire_texts.js.
add_executable(wire_texts "${CMAKE_SOURCE_DIR}/src/wire_texts.cpp")
target_link_libraries(wire_texts PRIVATE app project_settings project_warnings)

set(_out_katex "${STUDY_STATIC_OUT}/vendor/katex")
set(_out_hljs "${STUDY_STATIC_OUT}/vendor/highlight")
set(_static_stamp "${CMAKE_BINARY_DIR}/static.stamp")
# The libraries' scripts become ES modules with a .js name: every static server maps that to a
# JavaScript type, which module scripts require.
add_custom_command(
  OUTPUT "${_static_stamp}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${STUDY_STATIC_OUT}"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/static" "${STUDY_STATIC_OUT}"
  COMMAND wire_texts "${STUDY_STATIC_OUT}/js/wire_texts.js"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${_out_katex}/fonts" "${_out_hljs}"
  COMMAND ${CMAKE_COMMAND} -E copy "${_katex}/dist/katex.min.css" "${_katex}/LICENSE"
          "${_out_katex}/"
  COMMAND ${CMAKE_COMMAND} -E copy ${_katex_fonts} "${_out_katex}/fonts/"
  COMMAND ${CMAKE_COMMAND} -DKATEX_DIR=${_katex} -DHLJS_DIR=${_hljs}
          -DOUT_DIR=${STUDY_STATIC_OUT}/vendor -P "${CMAKE_CURRENT_LIST_DIR}/VendorModules.cmake"
  COMMAND ${CMAKE_COMMAND} -E copy ${_hljs_styles} "${_hljs}/LICENSE" "${_out_hljs}/"
  COMMAND ${CMAKE_COMMAND} -E touch "${_static_stamp}"
  DEPENDS ${_static_files} ${_vendor_inputs} wire_texts
  COMMENT "Copying static/, the program's texts and the page's libraries beside the executable"
  VERBATIM)
add_custom_target(static_assets ALL DEPENDS "${_static_stamp}")
