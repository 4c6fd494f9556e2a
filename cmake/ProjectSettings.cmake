# Interface target carrying the language level and sanitizer flags of every first-party target.
add_library(project_settings INTERFACE)
target_compile_features(project_settings INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

target_compile_definitions(project_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)

if(STUDY_SANITIZE STREQUAL "address")
  set(_san_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                 -fno-omit-frame-pointer)
elseif(STUDY_SANITIZE STREQUAL "thread")
  set(_san_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT STUDY_SANITIZE STREQUAL "")
  message(FATAL_ERROR "STUDY_SANITIZE must be '', 'address' or 'thread'")
endif()

if(STUDY_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "STUDY_FUZZ needs clang (CXX=clang++)")
  endif()
  set(_san_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                 -fno-omit-frame-pointer)
endif()

if(_san_flags)
  target_compile_options(project_settings INTERFACE ${_san_flags})
  target_link_options(project_settings INTERFACE ${_san_flags})
endif()
