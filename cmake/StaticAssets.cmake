# The page is a data folder served as found: copy static/ beside the executable so the
# resource root (the executable's folder) holds it in the build tree as in the package.
set(STUDY_STATIC_OUT "${CMAKE_BINARY_DIR}/static")
file(GLOB_RECURSE _static_files CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/static/*")
set(_static_stamp "${CMAKE_BINARY_DIR}/static.stamp")
add_custom_command(
  OUTPUT "${_static_stamp}"
  COMMAND ${CMAKE_COMMAND} -E rm -rf "${STUDY_STATIC_OUT}"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${CMAKE_SOURCE_DIR}/static" "${STUDY_STATIC_OUT}"
  COMMAND ${CMAKE_COMMAND} -E touch "${_static_stamp}"
  DEPENDS ${_static_files}
  COMMENT "Copying static/ beside the executable")
add_custom_target(static_assets ALL DEPENDS "${_static_stamp}")
